#pragma once
// The watchers of the event stream, served by the request loop itself: a watcher costs a
// descriptor and what it has not taken yet, never a thread, and the loop wakes for it only when
// something was published or its socket has room again. A watcher is written to as fast as it
// reads and no faster; one that falls further behind than the publisher keeps lines for gets a
// line saying so and the whole state again, so it never misses a change without knowing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tangerinad {

class Servico;

// Watchers one user may have at once; one more is refused.
inline constexpr std::size_t AcompanhantesPorUsuario = 8;

class Acompanhantes {
 public:
  // `epoll`: the loop's event set, where watchers' sockets are watched.
  Acompanhantes(Servico& servico, int epoll) : servico_(servico), epoll_(epoll) {}
  Acompanhantes(const Acompanhantes&) = delete;
  Acompanhantes& operator=(const Acompanhantes&) = delete;
  ~Acompanhantes();

  // A connection that asked for the stream: taken (none is returned; the whole state goes out
  // at once), or refused with the answer to write in its place.
  std::optional<std::string> Admitir(int fd);
  bool Cuida(int fd) const { return lista_.contains(fd); }
  // `eventos`: what epoll reported for a watcher's socket.
  void Atender(int fd, std::uint32_t eventos);
  // The publisher's wake-up: new lines for every watcher that has room for them.
  void Publicado();

 private:
  struct Acompanhante {
    uid_t uid;
    std::uint64_t proximo;  // the number of the next line it gets
    std::string aEnviar;    // taken from the publisher, not yet by the socket
    bool esperaEspaco = false;
  };
  // Hands over what fits; false when the watcher is gone.
  bool escrever(int fd, Acompanhante& a);
  void fechar(int fd);
  std::string modoDNS();

  Servico& servico_;
  const int epoll_;
  std::unordered_map<int, Acompanhante> lista_;
};

}  // namespace tangerinad
