#include "laco.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "acompanhantes.hpp"
#include "comum/registro.hpp"
#include "protocolo/protocolo.hpp"
#include "tarefas.hpp"

namespace tangerinad {

namespace {

using Relogio = std::chrono::steady_clock;

// A connection whose request line is still on its way, or whose answer the loop is writing.
struct Chegando {
  std::string lido;
  Relogio::time_point prazo;
  std::uint64_t numero;  // tells this connection from a later one on the same descriptor
  // The part of the loop's own answer the client has not taken yet; once there is one, the
  // connection waits to be writable, not readable.
  std::string aEnviar = {};
};

// What one read left a connection in.
enum class Leitura { Falta, Completa, Perdida };

// Keeps the accept loop from burning a CPU and flooding the log while the system has no
// descriptors or memory to give: the next accept would fail the same way at once.
constexpr auto pausaSemRecursos = std::chrono::milliseconds(100);

bool faltaRecurso(const comum::Erro& erro) {
  return comum::FalhouCom(erro, EMFILE) || comum::FalhouCom(erro, ENFILE) || comum::FalhouCom(erro, ENOBUFS) ||
         comum::FalhouCom(erro, ENOMEM);
}

// The bytes the loop gathered, then the end of the stream: the loop hands a request over only
// once it holds the whole line, or the end of the stream came first, so reading these gives
// what reading the connection would.
class TextoReunido : public protocolo::Fonte {
 public:
  explicit TextoReunido(std::string_view texto) : resto_(texto) {}
  comum::Resultado<std::size_t> Ler(std::span<char> destino) override {
    if (resto_.empty()) return comum::Falha(protocolo::ErrFimDoFluxo);
    const std::size_t n = resto_.copy(destino.data(), destino.size());
    resto_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view resto_;
};

// An answer line, gathered for the loop to write at the client's pace.
class TextoEscrito : public protocolo::Escritor {
 public:
  comum::Resultado<void> Escrever(std::string_view dados) override {
    texto.append(dados);
    return {};
  }
  std::string texto;
};

// The request the loop gathered, when it is one the daemon accepts.
std::optional<protocolo::Pedido> pedidoReunido(const std::string& lido) {
  TextoReunido fonte(lido);
  protocolo::LeitorBufferizado leitor(fonte, std::max<std::size_t>(lido.size(), 1));
  auto pedido = protocolo::LerPedido(leitor);
  if (!pedido) return std::nullopt;
  return std::move(*pedido);
}

Vaga vagaDe(protocolo::Comando comando) {
  const bool naMaquina = comando == protocolo::Comando::Conectar || comando == protocolo::Comando::Desconectar;
  return naMaquina ? Vaga::Maquina : Vaga::Consulta;
}

class Laco {
 public:
  Laco(Servico& servico, Ouvinte& ouvinte, Relogio::duration prazo)
      : servico_(servico), ouvinte_(ouvinte), prazo_(prazo), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  Laco(const Laco&) = delete;
  Laco& operator=(const Laco&) = delete;
  ~Laco() {
    for (const auto& [fd, c] : chegando_) ::close(fd);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void Rodar() {
    if (epoll_ < 0 || !vigiar(ouvinte_.Descritor(), EPOLLIN)) {
      // Without the event set there is no loop at all.
      comum::registrar("accept: {}", comum::ErroDoSistema(errno).Texto());
      return;
    }
    // Without it a closed listener is still noticed whenever the loop wakes for something else.
    if (ouvinte_.Despertador() >= 0) (void)vigiar(ouvinte_.Despertador(), EPOLLIN);
    if (servico_.eventos.Despertador() >= 0) (void)vigiar(servico_.eventos.Despertador(), EPOLLIN);
    epoll_event eventos[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, eventos, std::size(eventos), espera());
      if (n < 0 && errno != EINTR) {
        comum::registrar("accept: {}", comum::ErroDoSistema(errno).Texto());
        continue;
      }
      if (ouvinte_.Descritor() < 0) return;
      for (int i = 0; i < n; ++i) {
        const int fd = eventos[i].data.fd;
        if (fd == ouvinte_.Despertador()) return;
        if (fd == ouvinte_.Descritor()) {
          if (!aceitar()) return;
        } else if (fd == servico_.eventos.Despertador()) {
          acompanhantes_.Publicado();
        } else if (acompanhantes_.Cuida(fd)) {
          acompanhantes_.Atender(fd, eventos[i].events);
        } else {
          atenderEvento(fd);
        }
      }
      vencerPrazos();
      retomarAceitacao();
    }
  }

 private:
  bool vigiar(int fd, std::uint32_t eventos) {
    epoll_event e{};
    e.events = eventos;
    e.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  // Milliseconds until the next deadline or the end of a pause, -1 for none.
  int espera() const {
    auto proximo = Relogio::time_point::max();
    if (!prazos_.empty()) proximo = prazos_.front().first;
    if (pausadoAte_) proximo = std::min(proximo, *pausadoAte_);
    if (proximo == Relogio::time_point::max()) return -1;
    // Rounded up, so the wait never ends a little early and spins.
    const auto resta = std::chrono::ceil<std::chrono::milliseconds>(proximo - Relogio::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(resta, 0, 0x7fffffff));
  }

  // Takes every connection waiting; false once the listener is closed.
  bool aceitar() {
    for (;;) {
      auto conexao = ouvinte_.Aceitar();
      if (!conexao) {
        if (comum::eh(conexao.error(), errOuvinteFechado)) return false;
        if (comum::FalhouCom(conexao.error(), EAGAIN) || comum::FalhouCom(conexao.error(), EINTR)) return true;
        comum::registrar("accept: {}", conexao.error().Texto());
        if (faltaRecurso(conexao.error())) pausar();
        return true;
      }
      receber(*conexao);
    }
  }

  // The listener leaves the watch for a moment; connections already accepted go on.
  void pausar() {
    epoll_event e{};
    e.data.fd = ouvinte_.Descritor();
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, ouvinte_.Descritor(), &e) == 0) {
      pausadoAte_ = Relogio::now() + pausaSemRecursos;
    } else {
      ::usleep(std::chrono::microseconds(pausaSemRecursos).count());
    }
  }

  void retomarAceitacao() {
    if (!pausadoAte_ || Relogio::now() < *pausadoAte_) return;
    pausadoAte_.reset();
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = ouvinte_.Descritor();
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, ouvinte_.Descritor(), &e);
  }

  void receber(int fd) {
    Chegando c{{}, Relogio::now() + prazo_, ++numeroDaUltima_};
    // A client usually writes its request right after connecting; then it never enters the set.
    switch (ler(fd, c)) {
      case Leitura::Completa: entregar(fd, std::move(c), false); return;
      case Leitura::Perdida: ::close(fd); return;
      case Leitura::Falta: break;
    }
    if (!vigiar(fd, EPOLLIN | EPOLLRDHUP)) {
      comum::registrar("não consegui atender uma conexão: {}", comum::ErroDoSistema(errno).Texto());
      ::close(fd);
      return;
    }
    prazos_.emplace_back(c.prazo, Vencimento{fd, c.numero});
    chegando_.emplace(fd, std::move(c));
  }

  void atenderEvento(int fd) {
    auto it = chegando_.find(fd);
    if (it == chegando_.end()) return;
    if (!it->second.aEnviar.empty()) {
      if (enviar(fd, it->second.aEnviar)) esquecer(it);
      return;
    }
    const Leitura l = ler(fd, it->second);
    if (l == Leitura::Falta) return;
    Chegando c = std::move(it->second);
    chegando_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (l == Leitura::Completa) {
      entregar(fd, std::move(c), true);
    } else {
      ::close(fd);
    }
  }

  void esquecer(std::unordered_map<int, Chegando>::iterator it) {
    const int fd = it->first;
    chegando_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }

  // Writes what the client takes without waiting; true once there is nothing more to write
  // (all of it taken, or the client gone).
  static bool enviar(int fd, std::string& texto) {
    std::string_view resto = texto;
    for (;;) {
      if (resto.empty()) return true;
      const ssize_t n = ::send(fd, resto.data(), resto.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        resto.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return true;
    }
    texto.erase(0, texto.size() - resto.size());
    return false;
  }

  // Reads what has arrived, keeping at most one byte past the longest line allowed: enough for
  // the handler to tell the request is too long.
  Leitura ler(int fd, Chegando& c) {
    for (;;) {
      const std::size_t cabe = protocolo::TamanhoMaximoDaLinha + 1 - c.lido.size();
      const ssize_t n = ::recv(fd, buffer_.get(), std::min(cabe, tamanhoDoBuffer), 0);
      if (n > 0) {
        const std::string_view novo(buffer_.get(), static_cast<std::size_t>(n));
        c.lido.append(novo);
        if (novo.find('\n') != std::string_view::npos || c.lido.size() > protocolo::TamanhoMaximoDaLinha) {
          return Leitura::Completa;
        }
        continue;
      }
      // The end of the stream ends the request too; the handler answers what it makes of it.
      if (n == 0) return Leitura::Completa;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Leitura::Falta;
      // A connection reset before its request: there is no one to answer.
      return Leitura::Perdida;
    }
  }

  // `temPrazo`: the connection's deadline is already in the line of deadlines.
  void entregar(int fd, Chegando c, bool temPrazo) {
    // A request that is refused, or names no command, is answered from here: its answer waits
    // for nothing, so a flood of them costs no thread.
    const auto pedido = pedidoReunido(c.lido);
    // The stream is served by the loop itself for as long as the watcher stays.
    if (pedido && pedido->Comando == protocolo::ComandoAcompanhar) {
      if (auto recusa = acompanhantes_.Admitir(fd)) responderDaqui(fd, std::move(c), temPrazo, std::move(*recusa));
      return;
    }
    const auto comando = pedido ? protocolo::ComandoDoTexto(pedido->Comando) : std::nullopt;
    if (!comando) {
      TextoReunido fonte(c.lido);
      protocolo::LeitorBufferizado leitor(fonte, std::max<std::size_t>(c.lido.size(), 1));
      TextoEscrito resposta;
      (void)protocolo::Escrever(resposta, servico_.responder(leitor));
      responderDaqui(fd, std::move(c), temPrazo, std::move(resposta.texto));
      return;
    }
    // A tear-down already waiting answers this one too, with no thread held for it.
    if (*comando == protocolo::Comando::Desconectar && servico_.juntarDesconexao(fd, c.prazo)) return;
    auto iniciada = tratar(
        vagaDe(*comando), [&servico = servico_, fd, lido = std::move(c.lido), prazo = c.prazo]() mutable {
          servico.atender(fd, std::move(lido), prazo);
        });
    if (!iniciada) {
      ::close(fd);
      comum::registrar("não consegui atender uma conexão: {}", iniciada.error().Texto());
    }
  }

  // The loop never waits for the client to take an answer of its own: what does not fit in the
  // socket now goes out as the client reads, until the connection's deadline.
  void responderDaqui(int fd, Chegando c, bool temPrazo, std::string resposta) {
    c.aEnviar = std::move(resposta);
    c.lido.clear();
    if (enviar(fd, c.aEnviar) || !vigiar(fd, EPOLLOUT)) {
      ::close(fd);
      return;
    }
    if (!temPrazo) prazos_.emplace_back(c.prazo, Vencimento{fd, c.numero});
    chegando_.emplace(fd, std::move(c));
  }

  // A connection that has not finished its request by its deadline is closed unanswered, as a
  // handler's write after the deadline would fail; one that has not taken the loop's answer by
  // then is closed with the rest unsent.
  void vencerPrazos() {
    const auto agora = Relogio::now();
    while (!prazos_.empty() && prazos_.front().first <= agora) {
      const Vencimento v = prazos_.front().second;
      prazos_.pop_front();
      auto it = chegando_.find(v.fd);
      if (it == chegando_.end() || it->second.numero != v.numero) continue;
      chegando_.erase(it);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, v.fd, nullptr);
      ::close(v.fd);
    }
  }

  struct Vencimento {
    int fd;
    std::uint64_t numero;
  };

  static constexpr std::size_t tamanhoDoBuffer = 16384;

  Servico& servico_;
  Ouvinte& ouvinte_;
  const Relogio::duration prazo_;
  const int epoll_;
  std::unordered_map<int, Chegando> chegando_;
  // Connections that asked for the event stream; never in chegando_.
  Acompanhantes acompanhantes_{servico_, epoll_};
  // Every connection gets the same time, so acceptance order is deadline order; entries of
  // connections already handed over are skipped when they come up.
  std::deque<std::pair<Relogio::time_point, Vencimento>> prazos_;
  std::uint64_t numeroDaUltima_ = 0;
  std::optional<Relogio::time_point> pausadoAte_;
  // One buffer for every read; what a connection keeps is only what it sent.
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(tamanhoDoBuffer);
};

}  // namespace

void lacoDeAceitacao(Servico& servico, Ouvinte& ouvinte, std::chrono::steady_clock::duration prazo) {
  Laco(servico, ouvinte, prazo).Rodar();
}

}  // namespace tangerinad
