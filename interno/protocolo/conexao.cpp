/*
 * Carries bytes over a Unix stream socket under one absolute deadline shared by reads and writes.
 * Connecting happens while the socket still blocks, bounded by its own limit, and only then does
 * the socket become non-blocking. Reads and writes try the system call first and wait in poll only
 * when the kernel has nothing to give or no room to take. Since the deadline is a point in time,
 * partial progress does not extend it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocolo/protocolo.hpp"

namespace protocolo {

using comum::Erro;
using comum::Falha;
using comum::Resultado;

ConexaoUnix::ConexaoUnix(int descritor) : fd_(descritor) {
  if (fd_ >= 0) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ConexaoUnix::ConexaoUnix(ConexaoUnix&& outra) noexcept : fd_(outra.fd_), prazo_(outra.prazo_) {
  outra.fd_ = -1;
}

ConexaoUnix& ConexaoUnix::operator=(ConexaoUnix&& outra) noexcept {
  if (this != &outra) {
    Fechar();
    fd_ = outra.fd_;
    prazo_ = outra.prazo_;
    outra.fd_ = -1;
  }
  return *this;
}

ConexaoUnix::~ConexaoUnix() {
  Fechar();
}

void ConexaoUnix::Fechar() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Resultado<ConexaoUnix> ConexaoUnix::Conectar(const std::string& caminho, std::chrono::milliseconds limite) {
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed structure supplies: with a
  // 108-byte sun_path, 107 bytes fit. An empty path gets the same error.
  if (caminho.empty() || caminho.size() >= sizeof endereco.sun_path) {
    return Falha(comum::ErroDoSistema("conectar a", caminho, ENAMETOOLONG));
  }
  std::memcpy(endereco.sun_path, caminho.data(), caminho.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Falha(comum::ErroDoSistema("socket", caminho, errno));
  // Starting from -1 skips the constructor's switch to non-blocking; once fd_ is set, each failure
  // return below closes the socket through the destructor.
  ConexaoUnix conexao(-1);
  conexao.fd_ = fd;  // still blocking: a blocking connect honours the send time-out below

  // A Unix stream connect only waits when the listener's backlog is full; the send time-out
  // bounds that wait.
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(limite);
  // Only the remainder goes here, as tv_usec must stay below one million: 2500 ms becomes 2 s and
  // 500000 µs.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limite - segundos);
  timeval tempo{static_cast<time_t>(segundos.count()), static_cast<suseconds_t>(micros.count())};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tempo, sizeof tempo);
  const auto fim = Relogio::now() + limite;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) == 0) break;
    // A retry after a signal may find the connection already made.
    if (errno == EISCONN) break;
    if (errno == EINTR && Relogio::now() < fim) continue;
    if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) {
      return Falha(Erro::Envolver("conectar a " + caminho, ErrPrazoEsgotado));
    }
    return Falha(comum::ErroDoSistema("conectar a", caminho, errno));
  }
  timeval zero{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return conexao;
}

Resultado<void> ConexaoUnix::esperar(short eventos) {
  for (;;) {
    int espera = -1;
    if (prazo_ != Relogio::time_point::max()) {
      const auto agora = Relogio::now();
      if (agora >= prazo_) return Falha(ErrPrazoEsgotado);
      // Round up, so the wait never ends a little before the deadline and spins.
      const auto resta = std::chrono::ceil<std::chrono::milliseconds>(prazo_ - agora).count();
      // poll takes an int, so a very distant deadline is waited for in pieces; the loop works out
      // the rest each time.
      espera = resta > 0x7fffffff ? 0x7fffffff : static_cast<int>(resta);
    }
    pollfd p{fd_, eventos, 0};
    const int r = ::poll(&p, 1, espera);
    if (r > 0) return {};  // ready, or an error/hang-up that the next call will report
    if (r < 0 && errno != EINTR) return Falha(comum::ErroDoSistema(errno));
  }
}

Resultado<std::size_t> ConexaoUnix::Ler(std::span<char> destino) {
  if (fd_ < 0) return Falha(ErrConexaoFechada);
  // Answered before recv, whose zero result would be taken below for the end of the stream.
  if (destino.empty()) return std::size_t{0};
  if (Relogio::now() >= prazo_) return Falha(ErrPrazoEsgotado);
  for (;;) {
    const ssize_t n = ::recv(fd_, destino.data(), destino.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Falha(ErrFimDoFluxo);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto pronto = esperar(POLLIN);
      if (!pronto) return Falha(pronto.error());
      continue;
    }
    return Falha(Erro::Envolver("ler da conexão", comum::ErroDoSistema(errno)));
  }
}

Resultado<void> ConexaoUnix::Escrever(std::string_view dados) {
  if (fd_ < 0) return Falha(ErrConexaoFechada);
  if (Relogio::now() >= prazo_) return Falha(ErrPrazoEsgotado);
  while (!dados.empty()) {
    const ssize_t n = ::send(fd_, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A send may take only part: 4 of 10 bytes leaves 6 for the next round. A later failure
      // therefore can leave the peer with a partial message.
      dados.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto pronto = esperar(POLLOUT);
      if (!pronto) return Falha(pronto.error());
      continue;
    }
    return Falha(Erro::Envolver("escrever na conexão", comum::ErroDoSistema(errno)));
  }
  return {};
}

}  // namespace protocolo
