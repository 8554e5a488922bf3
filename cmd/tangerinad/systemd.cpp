#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escutar.hpp"
#include "comum/registro.hpp"

namespace tangerinad {

void avisarSystemdPronto() {
  const char* valor = std::getenv("NOTIFY_SOCKET");
  if (valor == nullptr || *valor == '\0') return;
  const std::string destino = valor;

  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  int erro = 0;
  int fd = -1;
  if (destino.size() > sizeof endereco.sun_path) {
    erro = ENAMETOOLONG;
  } else {
    std::memcpy(endereco.sun_path, destino.data(), destino.size());
    // A leading "@" names the abstract namespace, whose names begin with a NUL byte.
    if (endereco.sun_path[0] == '@') endereco.sun_path[0] = '\0';
    const auto tamanho = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + destino.size());
    // A datagram connect never waits, so it stays well inside the 2 seconds allowed.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      erro = errno;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&endereco), tamanho) != 0) {
      erro = errno;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    comum::registrar("não consegui avisar o systemd: {}", comum::ErroDoSistema("conectar a", destino, erro).Texto());
  } else {
    (void)::send(fd, "READY=1", 7, MSG_NOSIGNAL);
    ::close(fd);
  }
  // Programs this daemon runs must not talk to systemd in its name.
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace tangerinad
