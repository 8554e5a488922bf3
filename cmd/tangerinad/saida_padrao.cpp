/*
 * Runs a program to completion, feeding it the given text and collecting what it prints on
 * standard output. Both pipes are created before the spawn. The parent then drops its copies of
 * the child's ends, moves data both ways in one poll loop until the output ends, and only then
 * reaps the child. Failures to start, to wait, or a bad ending all come back in the result's
 * error.
 */
#include "saida_padrao.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace tangerinad {

namespace {

// Sole owner of one descriptor, with -1 meaning none. Copying is disabled because two owners would
// close the same number twice, and by then it might belong to another file.
class Descritor {
 public:
  explicit Descritor(int fd = -1) : fd_(fd) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  ~Descritor() { Fechar(); }
  int fd() const { return fd_; }
  void Assumir(int fd) {
    Fechar();
    fd_ = fd;
  }
  void Fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Feeds standard input while draining standard output, so neither side can block the other.
void trocar(Descritor& entrada, std::string_view texto, int saida, std::string& destino) {
  std::size_t enviado = 0;
  char buf[4096];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {saida, POLLIN, 0};
    // The output is always entry 0, so the input can drop out once closed: n == 2 means entry 1 is
    // valid.
    if (entrada.fd() >= 0) fds[n++] = {entrada.fd(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(entrada.fd(), texto.data() + enviado, texto.size() - enviado);
      if (w > 0) enviado += static_cast<std::size_t>(w);
      // The write end is non-blocking, so a write may be partial: of 5000 bytes, 4096 may go now
      // and 904 on a later pass. Closing at the end gives the program its end of input; an error
      // such as EPIPE closes too, and reading goes on.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || enviado == texto.size()) entrada.Fechar();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(saida, buf, sizeof buf);
      if (r > 0) {
        destino.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  // The buffer may have held key material.
  ::explicit_bzero(buf, sizeof buf);
}

}  // namespace

comum::Execucao executarSoSaida(std::string_view entrada, const std::string& programa,
                                const std::vector<std::string>& args) {
  // A program that exits without reading its input must not kill us with SIGPIPE.
  static const bool semSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)semSigpipe;
  comum::Execucao resultado;
  auto falhaAoIniciar = [&](int codigo) {
    resultado.erro = comum::Erro::Envolver("exec " + comum::citar(programa), comum::ErroDoSistema(codigo));
    return resultado;
  };

  int saidaPipe[2];
  // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 0 and 1 do
  // not carry the flag.
  if (::pipe2(saidaPipe, O_CLOEXEC) != 0) return falhaAoIniciar(errno);
  Descritor saidaLeitura(saidaPipe[0]), saidaEscrita(saidaPipe[1]);
  Descritor entradaLeitura, entradaEscrita;
  if (!entrada.empty()) {
    int entradaPipe[2];
    if (::pipe2(entradaPipe, O_CLOEXEC) != 0) return falhaAoIniciar(errno);
    entradaLeitura.Assumir(entradaPipe[0]);
    entradaEscrita.Assumir(entradaPipe[1]);
    ::fcntl(entradaEscrita.fd(), F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (entradaLeitura.fd() >= 0) {
    posix_spawn_file_actions_adddup2(&acoes, entradaLeitura.fd(), 0);
  } else {
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&acoes, saidaEscrita.fd(), 1);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);

  // The daemon blocks its stop signals on every task; the program starts with them usable.
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigemptyset(&padrao);
  // An ignored signal stays ignored across exec, so SIGPIPE, ignored above, must be reset here.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&padrao, s);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These pointers borrow from `programa` and `args`, which outlive the spawn; the list must end
  // in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int falha = ::posix_spawnp(&pid, programa.c_str(), &acoes, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  // While the parent held this write end, reading the output would never reach its end.
  saidaEscrita.Fechar();
  entradaLeitura.Fechar();
  if (falha != 0) {
    if (falha == ENOENT) {
      resultado.erro =
          comum::Erro::ComCausa(fmt::format("exec: {}: executable file not found in $PATH", comum::citar(programa)),
                                comum::ErroDoSistema(falha));
      return resultado;
    }
    return falhaAoIniciar(falha);
  }

  // Drain before waiting: a program stuck on a full pipe would never exit.
  trocar(entradaEscrita, entrada, saidaLeitura.fd(), resultado.saida);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      resultado.erro = comum::Erro::Envolver("wait", comum::ErroDoSistema(errno));
      return resultado;
    }
  }
  // Output already collected stays in the result even when an error is set.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    resultado.erro = comum::Erro(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    resultado.erro = comum::Erro(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  return resultado;
}

}  // namespace tangerinad
