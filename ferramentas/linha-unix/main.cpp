// linha-unix SOCKET LINHA: writes LINHA and a line feed to the Unix stream socket, prints the
// first line of the answer on standard output and the milliseconds the exchange took on
// standard error ("ms=N"). Gives up after 120 seconds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: linha-unix SOCKET LINHA\n");
    return 2;
  }
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  // The comparison is >= because sun_path must also hold the terminating NUL: a path exactly as
  // long as the array would make the strcpy below write one byte past it.
  if (std::strlen(argv[1]) >= sizeof endereco.sun_path) {
    std::fprintf(stderr, "linha-unix: caminho longo demais\n");
    return 2;
  }
  std::strcpy(endereco.sun_path, argv[1]);
  auto inicio = std::chrono::steady_clock::now();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
    std::fprintf(stderr, "linha-unix: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::string linha = std::string(argv[2]) + "\n";
  // A stream socket may accept only part of the data in one write, so feito counts the bytes
  // already taken and the next write starts from there.
  for (std::size_t feito = 0; feito < linha.size();) {
    ssize_t n = write(fd, linha.data() + feito, linha.size() - feito);
    if (n <= 0) {
      std::fprintf(stderr, "linha-unix: escrever: %s\n", std::strerror(errno));
      return 1;
    }
    feito += static_cast<std::size_t>(n);
  }
  std::string resposta;
  char buf[4096];
  // The answer can arrive in several pieces, so reading goes on until some piece brings a line
  // feed.
  while (resposta.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) {
      std::fprintf(stderr, "linha-unix: sem resposta\n");
      return 1;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream or a read error ends the loop with what has arrived: text without a line feed
    // is still printed below, while an empty answer counts as a failure.
    if (n <= 0) break;
    resposta.append(buf, static_cast<std::size_t>(n));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
  close(fd);
  if (resposta.empty()) {
    std::fprintf(stderr, "linha-unix: conexão fechada sem resposta\n");
    return 1;
  }
  // Bytes that came after the first line feed are dropped: of "ok\nmais" only the three bytes
  // "ok\n" are printed.
  std::fwrite(resposta.data(), 1, resposta.find('\n') == std::string::npos ? resposta.size() : resposta.find('\n') + 1,
              stdout);
  std::fprintf(stderr, "ms=%lld\n", static_cast<long long>(ms));
  return 0;
}
