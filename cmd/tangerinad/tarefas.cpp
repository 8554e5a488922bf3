#include "tarefas.hpp"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "comum/registro.hpp"

namespace tangerinad {

namespace {

// Enough for a handler that runs programs and resolves names, small enough that thousands
// of waiting connections stay cheap. Sanitized builds need more room per frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t pilhaDaTarefa = 4 << 20;
#else
constexpr std::size_t pilhaDaTarefa = 512 << 10;
#endif

void rodarProtegido(const std::function<void()>& corpo) {
  try {
    corpo();
  } catch (const std::exception& e) {
    // One failed request must not take the whole daemon down.
    comum::registrar("falha inesperada numa tarefa: {}", e.what());
  } catch (...) {
    comum::registrar("falha inesperada numa tarefa");
  }
}

void* rodar(void* arg) {
  std::unique_ptr<std::function<void()>> corpo(static_cast<std::function<void()>*>(arg));
  rodarProtegido(*corpo);
  return nullptr;
}

// A thread costs more to make than most handlers take to run; one that just finished a
// request takes the next. A few wait for work with no time limit, so an idle daemon never
// wakes for them; the rest of a burst's threads end as soon as they find nothing to do. No
// more than TratadoresPorVaga run at once: a flood waits in line instead of making a thread
// per request.
constexpr std::size_t ociososMaximos = 4;

class Tratadores {
 public:
  comum::Resultado<void> Entregar(std::function<void()> tratador) {
    {
      std::lock_guard trava(mu_);
      // A thread that waits takes it; so does the next one to finish when all are busy.
      if (ociosos_ > fila_.size() || vivos_ >= TratadoresPorVaga) {
        fila_.push_back(std::move(tratador));
        chegou_.notify_one();
        return {};
      }
      ++vivos_;
    }
    auto iniciada =
        iniciarTarefa([this, primeiro = std::move(tratador)]() mutable { trabalhar(std::move(primeiro)); });
    if (!iniciada) {
      std::lock_guard trava(mu_);
      --vivos_;
    }
    return iniciada;
  }

 private:
  void trabalhar(std::function<void()> tratador) {
    std::unique_lock trava(mu_, std::defer_lock);
    for (;;) {
      rodarProtegido(tratador);
      tratador = nullptr;  // what the handler held goes before the wait
      trava.lock();
      if (fila_.empty()) {
        if (ociosos_ >= ociososMaximos) {
          --vivos_;
          return;
        }
        ++ociosos_;
        chegou_.wait(trava, [&] { return !fila_.empty(); });
        --ociosos_;
      }
      tratador = std::move(fila_.front());
      fila_.pop_front();
      trava.unlock();
    }
  }

  std::mutex mu_;
  std::condition_variable chegou_;
  std::deque<std::function<void()>> fila_;
  std::size_t ociosos_ = 0;
  std::size_t vivos_ = 0;
};

}  // namespace

comum::Resultado<void> iniciarTarefa(std::function<void()> corpo) {
  auto* copia = new (std::nothrow) std::function<void()>(std::move(corpo));
  if (copia == nullptr) return comum::Falha(comum::ErroDoSistema(ENOMEM));
  pthread_attr_t atributos;
  pthread_attr_init(&atributos);
  pthread_attr_setdetachstate(&atributos, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&atributos, pilhaDaTarefa);
  pthread_t tarefa;
  const int codigo = pthread_create(&tarefa, &atributos, rodar, copia);
  pthread_attr_destroy(&atributos);
  if (codigo != 0) {
    delete copia;
    return comum::Falha(comum::ErroDoSistema(codigo));
  }
  return {};
}

comum::Resultado<void> tratar(Vaga vaga, std::function<void()> tratador) {
  // Never freed: threads that wait in them may outlive main.
  static Tratadores& daMaquina = *new Tratadores;
  static Tratadores& deConsulta = *new Tratadores;
  return (vaga == Vaga::Maquina ? daMaquina : deConsulta).Entregar(std::move(tratador));
}

}  // namespace tangerinad
