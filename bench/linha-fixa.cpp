// linha-fixa: the floor for the daemon's request loop. A server that does nothing: on one
// thread it accepts a connection, reads up to the first line feed, writes one fixed answer and
// closes, one connection after another. Round trips against it (carga) are as many as a Unix
// socket allows on this machine.
//
//   linha-fixa CAMINHO

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: linha-fixa CAMINHO\n");
    return 2;
  }
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  std::strncpy(endereco.sun_path, argv[1], sizeof endereco.sun_path - 1);
  ::unlink(argv[1]);
  const int ouvinte = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ouvinte < 0 || ::bind(ouvinte, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
      ::listen(ouvinte, SOMAXCONN) != 0) {
    std::perror("linha-fixa");
    return 1;
  }
  constexpr std::string_view resposta = "{\"versao\":1,\"ok\":true,\"situacao\":\"desligado\"}\n";
  char buffer[4096];
  for (;;) {
    const int c = ::accept4(ouvinte, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    for (;;) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) break;
    }
    (void)::send(c, resposta.data(), resposta.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}
