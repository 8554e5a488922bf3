#include "tarefas.hpp"

#include <pthread.h>

#include <cerrno>
#include <exception>
#include <memory>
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

void* rodar(void* arg) {
  std::unique_ptr<std::function<void()>> corpo(static_cast<std::function<void()>*>(arg));
  try {
    (*corpo)();
  } catch (const std::exception& e) {
    // One failed request must not take the whole daemon down.
    comum::registrar("falha inesperada numa tarefa: {}", e.what());
  } catch (...) {
    comum::registrar("falha inesperada numa tarefa");
  }
  return nullptr;
}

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

}  // namespace tangerinad
