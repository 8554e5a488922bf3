#include "comum/executor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace comum {

namespace {

struct Descritor {
  int fd = -1;
  Descritor() = default;
  explicit Descritor(int f) : fd(f) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  Descritor(Descritor&& outro) noexcept : fd(outro.Soltar()) {}
  ~Descritor() { Fechar(); }
  void Fechar() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor to a new owner.
  int Soltar() { return std::exchange(fd, -1); }
};

std::string nomeDoSinal(int sinal) {
  // sigdescr_np, unlike strsignal, never shares a buffer between threads.
  const char* nome = ::sigdescr_np(sinal);
  std::string texto = nome ? nome : fmt::format("signal {}", sinal);
  if (!texto.empty() && texto[0] >= 'A' && texto[0] <= 'Z') texto[0] = static_cast<char>(texto[0] - 'A' + 'a');
  return texto;
}

using Relogio = std::chrono::steady_clock;

// Once the program has exited, how long output from what it left in the background is still
// read. A program that daemonizes may hand its descriptors to the background process; the call
// must end with the foreground one, not when the daemon someday exits.
constexpr std::chrono::milliseconds drenoAposSair{100};

std::string duracao(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Milliseconds for poll, rounded up so a wait never ends just before its moment.
int esperaAte(Relogio::time_point momento, Relogio::time_point agora) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(momento - agora).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Whether the program has exited, leaving it unreaped: until waitpid its pid, and so its
// process group, cannot be given to anyone else, and signalling the group stays safe.
bool terminou(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Waits for the program to exit until `momento`: on its pidfd when there is one, else in steps.
void esperarTerminar(pid_t pid, int pidfd, Relogio::time_point momento) {
  for (auto agora = Relogio::now(); !terminou(pid) && agora < momento; agora = Relogio::now()) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, pidfd >= 0 ? 1 : 0, pidfd >= 0 ? esperaAte(momento, agora) : std::min(10, esperaAte(momento, agora)));
  }
}

// SIGTERM to the program's whole group, SIGKILL after the grace period. The group is killed
// in the end even when the program itself obeyed: what it started must not outlive it holding
// our pipe.
void parar(pid_t pid, int pidfd) {
  ::kill(-pid, SIGTERM);
  esperarTerminar(pid, pidfd, Relogio::now() + ToleranciaAoParar);
  ::kill(-pid, SIGKILL);
}

enum class Interrupcao { Nenhuma, Prazo, Excesso };

// Feeds standard input and drains the output at once, so neither side can block the other, until
// the program exits (and its output ends or stops coming), its deadline passes or its output
// passes the cap. Leaves the program unreaped.
Interrupcao acompanhar(pid_t pid, int pidfd, int entradaFd, std::string_view entrada, int saidaFd,
                       const OpcoesDeExecucao& opcoes, std::string& saida) {
  const auto limite = Relogio::now() + opcoes.prazo;
  std::optional<Relogio::time_point> fimDoDreno;
  std::size_t enviado = 0;
  Descritor entradaAberta(entradaFd);
  if (entradaFd >= 0 && entrada.empty()) entradaAberta.Fechar();
  bool saidaAberta = true;
  char buf[8192];
  for (;;) {
    const auto agora = Relogio::now();
    if (!fimDoDreno && terminou(pid)) fimDoDreno = agora + drenoAposSair;
    if (fimDoDreno && (!saidaAberta || agora >= *fimDoDreno)) return Interrupcao::Nenhuma;
    if (!fimDoDreno && agora >= limite) return Interrupcao::Prazo;

    pollfd fds[3];
    nfds_t n = 0;
    int iSaida = -1, iEntrada = -1;
    if (saidaAberta) {
      iSaida = static_cast<int>(n);
      fds[n++] = {saidaFd, POLLIN, 0};
    }
    if (entradaAberta.fd >= 0) {
      iEntrada = static_cast<int>(n);
      fds[n++] = {entradaAberta.fd, POLLOUT, 0};
    }
    int espera = esperaAte(fimDoDreno ? *fimDoDreno : limite, agora);
    if (!fimDoDreno) {
      // Without a pidfd the exit is noticed by looking again every few milliseconds.
      if (pidfd >= 0) {
        fds[n++] = {pidfd, POLLIN, 0};
      } else {
        espera = std::min(espera, 10);
      }
    }
    if (::poll(fds, n, espera) < 0) {
      if (errno == EINTR) continue;
      return Interrupcao::Prazo;
    }
    if (iEntrada >= 0 && (fds[iEntrada].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(entradaAberta.fd, entrada.data() + enviado, entrada.size() - enviado);
      if (w > 0) enviado += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || enviado == entrada.size()) entradaAberta.Fechar();
    }
    if (iSaida >= 0 && (fds[iSaida].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t r = ::read(saidaFd, buf, sizeof buf);
      if (r > 0) {
        saida.append(buf, static_cast<std::size_t>(r));
        if (saida.size() > opcoes.limiteDeSaida) {
          saida.resize(opcoes.limiteDeSaida);
          return Interrupcao::Excesso;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        saidaAberta = false;
      }
    }
  }
}

// PATH as this process has it (posix_spawnp searched it), LC_ALL=C so that output is parsed in
// one language, and the variables the caller asked for.
std::vector<std::string> ambienteDoPrograma(const std::vector<std::string>& herdar) {
  std::vector<std::string> ambiente;
  if (const char* path = ::getenv("PATH")) ambiente.push_back(std::string("PATH=") + path);
  ambiente.emplace_back("LC_ALL=C");
  for (const auto& nome : herdar) {
    if (nome == "PATH" || nome == "LC_ALL") continue;
    if (const char* valor = ::getenv(nome.c_str())) ambiente.push_back(nome + "=" + valor);
  }
  return ambiente;
}


// The pipes between this process and the program: one for its output (both streams, so they
// interleave as written), and one for its input when there is input to give.
struct Canos {
  Descritor saidaLeitura, saidaEscrita, entradaLeitura, entradaEscrita;
};

Resultado<Canos> abrirCanos(bool comEntrada) {
  Canos canos;
  int saida[2];
  if (::pipe2(saida, O_CLOEXEC) != 0) return Falha(ErroDoSistema(errno));
  canos.saidaLeitura.fd = saida[0];
  canos.saidaEscrita.fd = saida[1];
  if (comEntrada) {
    int entrada[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0) return Falha(ErroDoSistema(errno));
    canos.entradaLeitura.fd = entrada[0];
    canos.entradaEscrita.fd = entrada[1];
    // A program that exits without reading its input must not kill us with SIGPIPE.
    ::fcntl(entrada[1], F_SETFL, O_NONBLOCK);
  }
  return canos;
}

// Where the program's three streams go: the pipes, or /dev/null for what is not wanted.
// Whatever other descriptor this process holds (a socket, a key file opened by a library
// without close-on-exec) stays out of the program.
struct AcoesDoFilho {
  posix_spawn_file_actions_t acoes;
  AcoesDoFilho(const Canos& canos, const OpcoesDeExecucao& opcoes) {
    posix_spawn_file_actions_init(&acoes);
    if (canos.entradaLeitura.fd >= 0) {
      posix_spawn_file_actions_adddup2(&acoes, canos.entradaLeitura.fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    }
    for (auto [destino, descartar] : {std::pair{1, opcoes.descartarSaidaPadrao}, {2, opcoes.descartarErroPadrao}}) {
      if (descartar) {
        posix_spawn_file_actions_addopen(&acoes, destino, "/dev/null", O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_adddup2(&acoes, canos.saidaEscrita.fd, destino);
      }
    }
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  }
  AcoesDoFilho(const AcoesDoFilho&) = delete;
  AcoesDoFilho& operator=(const AcoesDoFilho&) = delete;
  ~AcoesDoFilho() { posix_spawn_file_actions_destroy(&acoes); }
};

// The daemon blocks and ignores signals for its own reasons; the program starts clean: an empty
// mask and every signal at its default action (handled ones are reset by exec anyway, ignored
// ones would otherwise be inherited). Its own process group lets a stop reach whatever it
// started too.
struct AtributosDoFilho {
  posix_spawnattr_t atributos;
  AtributosDoFilho() {
    posix_spawnattr_init(&atributos);
    sigset_t vazio, padrao;
    sigemptyset(&vazio);
    sigfillset(&padrao);
    posix_spawnattr_setsigmask(&atributos, &vazio);
    posix_spawnattr_setsigdefault(&atributos, &padrao);
    posix_spawnattr_setpgroup(&atributos, 0);
    posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  AtributosDoFilho(const AtributosDoFilho&) = delete;
  AtributosDoFilho& operator=(const AtributosDoFilho&) = delete;
  ~AtributosDoFilho() { posix_spawnattr_destroy(&atributos); }
};

// Starts the program and closes this side's copies of its ends of the pipes.
Resultado<pid_t> iniciar(const std::string& programa, const std::vector<std::string>& args,
                         const OpcoesDeExecucao& opcoes, Canos& canos) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> ambiente = ambienteDoPrograma(opcoes.herdar);
  std::vector<char*> envp;
  for (auto& v : ambiente) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int falha;
  {
    AcoesDoFilho acoes(canos, opcoes);
    AtributosDoFilho atributos;
    falha = ::posix_spawnp(&pid, programa.c_str(), &acoes.acoes, &atributos.atributos, argv.data(), envp.data());
  }
  canos.saidaEscrita.Fechar();
  canos.entradaLeitura.Fechar();
  if (falha == 0) return pid;
  if (falha == ENOENT) {
    return Falha(Erro::ComCausa(fmt::format("exec: {}: executable file not found in $PATH", citar(programa)),
                                ErroDoSistema(falha)));
  }
  return Falha(Erro::Envolver("exec " + citar(programa), ErroDoSistema(falha)));
}

// How the run ended, as the caller's error: stopped for its deadline or its output, a status
// other than 0, or a signal; nothing for a clean exit.
std::optional<Erro> erroDoFim(const std::string& programa, const OpcoesDeExecucao& opcoes, Interrupcao interrupcao,
                              int status) {
  switch (interrupcao) {
    case Interrupcao::Prazo:
      return Erro(fmt::format("{} não terminou em {} e foi parado", citar(programa), duracao(opcoes.prazo)));
    case Interrupcao::Excesso:
      return Erro(fmt::format("{} escreveu mais de {} bytes e foi parado", citar(programa), opcoes.limiteDeSaida));
    case Interrupcao::Nenhuma: break;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Erro(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Erro("signal: " + nomeDoSinal(WTERMSIG(status)));
  return std::nullopt;
}

}  // namespace

Execucao ExecutorReal(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
  return Executar(entrada, programa, args, {});
}

Executor ExecutorComPrazo(std::chrono::milliseconds prazo) {
  return [prazo](std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
    return Executar(entrada, programa, args, {.prazo = prazo});
  };
}

Execucao Executar(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args,
                  OpcoesDeExecucao opcoes) {
  // Writing to a program that closed its input early must fail with EPIPE, not kill us.
  static const bool semSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)semSigpipe;
  Execucao resultado;
  auto canos = abrirCanos(!entrada.empty());
  if (!canos) {
    resultado.erro = Erro::Envolver("exec " + citar(programa), canos.error());
    return resultado;
  }
  auto pid = iniciar(programa, args, opcoes, *canos);
  if (!pid) {
    resultado.erro = pid.error();
    return resultado;
  }

  // Without a pidfd (an old kernel) the exit is still noticed, only a few milliseconds later.
  // Called through syscall: this C library's header declares it without C linkage.
  Descritor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Interrupcao interrupcao = acompanhar(*pid, pidfd.fd, canos->entradaEscrita.Soltar(), entrada,
                                       canos->saidaLeitura.fd, opcoes, resultado.saida);
  if (interrupcao != Interrupcao::Nenhuma) parar(*pid, pidfd.fd);

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      resultado.erro = Erro::Envolver("wait", ErroDoSistema(errno));
      return resultado;
    }
  }
  resultado.erro = erroDoFim(programa, opcoes, interrupcao, status);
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
