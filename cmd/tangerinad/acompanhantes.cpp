/*
 * Moves published lines to each watcher through a buffer of its own, without waiting on a socket.
 * Admitir queues the whole state for a new watcher; after that Publicado and Atender both lead to
 * escrever, which refills the buffer and sends until the socket is full or no line is left.
 * proximo marks where a watcher stands in the numbered lines, and esperaEspaco must match whether
 * EPOLLOUT is set for its socket. escrever never closes a watcher itself: it returns false and its
 * caller does.
 */
#include "acompanhantes.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "comum/registro.hpp"
#include "servico.hpp"
#include "sistema/sistema.hpp"

namespace tangerinad {

namespace {

// What the loop takes from the publisher for one watcher before the socket has taken it.
constexpr std::size_t porVez = 16 * 1024;
// The kernel's part of a watcher's queue: small, so a watcher that stops reading holds little
// memory and soon falls behind the publisher's lines instead.
constexpr int bufferDoSocket = 32 * 1024;

// The kernel supplies these credentials, so the count per user does not rest on what the client
// says.
std::optional<uid_t> uidDoPar(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return std::nullopt;
  return c.uid;
}

std::string linhaDeAtraso(std::uint64_t perdidos) {
  protocolo::Evento ev;
  ev.Tipo = "atrasado";
  ev.Quando =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ev.Perdidos = perdidos;
  return comum::json::Codificar(ev) + '\n';
}

std::string recusa(const std::string& texto) {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = texto;
  return comum::json::Codificar(r) + '\n';
}

}  // namespace

Acompanhantes::~Acompanhantes() {
  for (const auto& [fd, a] : lista_) ::close(fd);
}

std::string Acompanhantes::modoDNS() {
  return sistema::Texto(servico_.maquina.modoDNS(servico_.caminhos));
}

// A returned text leaves the descriptor open and with the caller, who has to write the answer;
// none means it was taken over here, even when it had to be closed at once.
std::optional<std::string> Acompanhantes::Admitir(int fd) {
  if (servico_.eventos.Encerrando()) return recusa("o serviço está parando");
  const auto uid = uidDoPar(fd);
  if (!uid) return recusa("não sei quem pediu o acompanhamento");
  const auto deste = std::count_if(lista_.begin(), lista_.end(), [&](const auto& p) { return p.second.uid == *uid; });
  if (static_cast<std::size_t>(deste) >= AcompanhantesPorUsuario) {
    return recusa(fmt::format("já há {} acompanhamentos abertos por este usuário; feche um antes de abrir outro",
                              AcompanhantesPorUsuario));
  }
  comum::registrar("comando {}", comum::citar(protocolo::ComandoAcompanhar));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferDoSocket, sizeof bufferDoSocket);
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
    comum::registrar("não consegui atender uma conexão: {}", comum::ErroDoSistema(errno).Texto());
    ::close(fd);
    return std::nullopt;
  }
  auto retrato = servico_.eventos.RetratoAgora(modoDNS());
  auto [it, _] = lista_.emplace(fd, Acompanhante{*uid, retrato.numero + 1, std::move(retrato.linha)});
  if (!escrever(fd, it->second)) fechar(fd);
  return std::nullopt;
}

void Acompanhantes::Atender(int fd, std::uint32_t eventos) {
  auto it = lista_.find(fd);
  if (it == lista_.end()) return;
  if (eventos & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // A watcher has nothing more to say: what it sends is dropped, and its end ends the stream.
    char lixo[512];
    // Reads until the socket is empty; a result of 0 is the watcher's end and falls to the close
    // below.
    for (;;) {
      const ssize_t n = ::recv(fd, lixo, sizeof lixo, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fechar(fd);
      return;
    }
  }
  if ((eventos & EPOLLOUT) && !escrever(fd, it->second)) fechar(fd);
}

void Acompanhantes::Publicado() {
  servico_.eventos.Despertado();
  const bool encerrando = servico_.eventos.Encerrando();
  // Closing erases from the map being walked, so the failed ones are gathered first and closed
  // after the loop.
  std::vector<int> perdidos;
  for (auto& [fd, a] : lista_) {
    // One that waits for room is written to when it has some.
    if (a.esperaEspaco && !encerrando) continue;
    if (!escrever(fd, a)) perdidos.push_back(fd);
  }
  for (int fd : perdidos) fechar(fd);
  if (!encerrando) return;
  // The last lines went out to whoever had room; the end of the stream tells the rest.
  while (!lista_.empty()) fechar(lista_.begin()->first);
  servico_.eventos.Encerrado();
}

bool Acompanhantes::escrever(int fd, Acompanhante& a) {
  for (;;) {
    if (a.aEnviar.size() < porVez) {
      // No result means the publisher no longer keeps line a.proximo, and the watcher has to start
      // again from a snapshot.
      if (auto proximo = servico_.eventos.Copiar(a.proximo, a.aEnviar, porVez)) {
        a.proximo = *proximo;
      } else {
        auto retrato = servico_.eventos.RetratoAgora(modoDNS());
        a.aEnviar += linhaDeAtraso(retrato.numero + 1 - a.proximo);
        a.aEnviar += retrato.linha;
        a.proximo = retrato.numero + 1;
      }
    }
    if (a.aEnviar.empty()) break;
    const ssize_t n = ::send(fd, a.aEnviar.data(), a.aEnviar.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      a.aEnviar.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  const bool espera = !a.aEnviar.empty();
  // EPOLLOUT is asked for only while something is left to send; with an empty buffer a writable
  // socket would keep waking the loop for nothing.
  if (espera != a.esperaEspaco) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | (espera ? EPOLLOUT : 0u);
    e.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0) return false;
    a.esperaEspaco = espera;
  }
  return true;
}

void Acompanhantes::fechar(int fd) {
  lista_.erase(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
}

}  // namespace tangerinad
