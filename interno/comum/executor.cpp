#include "comum/executor.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "comum/texto.hpp"

extern char** environ;

namespace comum {

namespace {

struct Descritor {
  int fd = -1;
  Descritor() = default;
  explicit Descritor(int f) : fd(f) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  ~Descritor() { Fechar(); }
  void Fechar() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string nomeDoSinal(int sinal) {
  // sigdescr_np, unlike strsignal, never shares a buffer between threads.
  const char* nome = ::sigdescr_np(sinal);
  std::string texto = nome ? nome : fmt::format("signal {}", sinal);
  if (!texto.empty() && texto[0] >= 'A' && texto[0] <= 'Z') texto[0] = static_cast<char>(texto[0] - 'A' + 'a');
  return texto;
}

// Feeds standard input and drains the output at once, so neither side can block the other.
void trocar(int entradaFd, std::string_view entrada, int saidaFd, std::string& saida) {
  std::size_t enviado = 0;
  Descritor entradaAberta(entradaFd);
  if (entradaFd >= 0 && entrada.empty()) entradaAberta.Fechar();
  char buf[8192];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {saidaFd, POLLIN, 0};
    if (entradaAberta.fd >= 0) fds[n++] = {entradaAberta.fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(entradaAberta.fd, entrada.data() + enviado, entrada.size() - enviado);
      if (w > 0) enviado += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || enviado == entrada.size()) entradaAberta.Fechar();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(saidaFd, buf, sizeof buf);
      if (r > 0) {
        saida.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  }
}

}  // namespace

Execucao ExecutorReal(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
  return Executar(entrada, programa, args, {});
}

Execucao Executar(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args,
                  OpcoesDeExecucao opcoes) {
  // Writing to a program that closed its input early must fail with EPIPE, not kill us.
  static const bool semSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)semSigpipe;
  Execucao resultado;
  int saidaPipe[2];
  if (::pipe2(saidaPipe, O_CLOEXEC) != 0) {
    resultado.erro = Erro::Envolver("exec " + citar(programa), ErroDoSistema(errno));
    return resultado;
  }
  Descritor saidaLeitura(saidaPipe[0]), saidaEscrita(saidaPipe[1]);
  int entradaPipe[2] = {-1, -1};
  if (!entrada.empty()) {
    if (::pipe2(entradaPipe, O_CLOEXEC) != 0) {
      resultado.erro = Erro::Envolver("exec " + citar(programa), ErroDoSistema(errno));
      return resultado;
    }
    // A program that exits without reading its input must not kill us with SIGPIPE.
    ::fcntl(entradaPipe[1], F_SETFL, O_NONBLOCK);
  }
  Descritor entradaLeitura(entradaPipe[0]);
  int entradaEscrita = entradaPipe[1];

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (entradaLeitura.fd >= 0) {
    posix_spawn_file_actions_adddup2(&acoes, entradaLeitura.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opcoes.descartarSaidaPadrao) {
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&acoes, saidaEscrita.fd, 1);
  }
  if (opcoes.descartarErroPadrao) {
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&acoes, saidaEscrita.fd, 2);
  }

  // Whatever other descriptor this process holds (a socket, a key file opened by a library
  // without close-on-exec) stays out of the program.
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);

  // The daemon blocks and ignores signals for its own reasons; the program starts clean: an empty
  // mask and every signal at its default action (handled ones are reset by exec anyway, ignored
  // ones would otherwise be inherited).
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigfillset(&padrao);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int falha = ::posix_spawnp(&pid, programa.c_str(), &acoes, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  saidaEscrita.Fechar();
  entradaLeitura.Fechar();
  if (falha != 0) {
    if (entradaEscrita >= 0) ::close(entradaEscrita);
    if (falha == ENOENT) {
      resultado.erro = Erro::ComCausa(fmt::format("exec: {}: executable file not found in $PATH", citar(programa)),
                                      ErroDoSistema(falha));
    } else {
      resultado.erro = Erro::Envolver("exec " + citar(programa), ErroDoSistema(falha));
    }
    return resultado;
  }

  trocar(entradaEscrita, entrada, saidaLeitura.fd, resultado.saida);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      resultado.erro = Erro::Envolver("wait", ErroDoSistema(errno));
      return resultado;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    resultado.erro = Erro(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    resultado.erro = Erro("signal: " + nomeDoSinal(WTERMSIG(status)));
  }
  return resultado;
}

std::string ProcurarNoPath(const std::string& programa) {
  auto executavel = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (programa.find('/') != std::string::npos) return executavel(programa) ? programa : std::string();
  const char* path = ::getenv("PATH");
  std::string_view resto = path ? path : "/usr/local/bin:/bin:/usr/bin";
  for (;;) {
    auto dois = resto.find(':');
    std::string dir(resto.substr(0, dois));
    if (dir.empty()) dir = ".";
    std::string candidato = dir + "/" + programa;
    if (executavel(candidato)) return candidato;
    if (dois == std::string_view::npos) return {};
    resto.remove_prefix(dois + 1);
  }
}

}  // namespace comum
