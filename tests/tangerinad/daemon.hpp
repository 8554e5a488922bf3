#pragma once
// A test fixture that runs the real tangerinad as a process (inside the sandbox, as root):
// a chosen socket path, environment and PATH (fake `ip`, `wg`, `resolvectl` first), its log
// captured, one request per connection, signals and the exit status.
//
//   teste::GarantirGrupo();
//   teste::Daemon d({.socket = "/run/t/tangerinad.sock", .pathAntes = {dirFalsos}});
//   ASSERT_TRUE(d.EsperarSocket());
//   auto r = d.PedirComando("status");
//   d.Sinal(SIGTERM);
//   EXPECT_EQ(d.EsperarSaida(), 0);

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/memoria.hpp"
#include "protocolo/protocolo.hpp"

namespace teste {

using namespace std::chrono_literals;

// Tests of this program add the group "tangerina", rewrite /etc/hosts, /etc/resolv.conf and
// /etc/tangerina and make sockets under /run: run outside the sandbox they would change the
// host's own files, so nothing runs there.
class SoNaCaixa : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(apoio::naCaixa()) << "estes testes mudam /etc e /run: rode-os com tests/caixa/caixa";
  }
};
inline ::testing::Environment* const soNaCaixa = ::testing::AddGlobalTestEnvironment(new SoNaCaixa);

inline std::string ProgramaDoDaemon() {
  return std::string(TANGERINA_BUILD_DIR) + "/cmd/tangerinad/tangerinad";
}

// Runs a shell command line (test set-up only); returns its exit status.
inline int Shell(const std::string& linha) {
  const int s = std::system(linha.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// The group "tangerina" exists (the sandbox's /etc is a private overlay) and its gid.
inline gid_t GarantirGrupo() {
  Shell("groupadd -f tangerina");
  const group* g = ::getgrnam("tangerina");
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}
inline void RemoverGrupo() {
  Shell("groupdel tangerina 2>/dev/null");
}

// Writes an executable script `dir/nome`, making `dir` when needed.
inline void EscreverPrograma(const std::string& dir, const std::string& nome, const std::string& conteudo) {
  Shell("mkdir -p '" + dir + "'");
  const std::string caminho = dir + "/" + nome;
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd >= 0) {
    (void)!::write(fd, conteudo.data(), conteudo.size());
    ::close(fd);
  }
}

struct OpcoesDoDaemon {
  std::string socket = "/run/tangerinad.sock";
  // Arguments after the program name; when empty, "-socket" and `socket`.
  std::vector<std::string> argumentos{};
  // Variables added to (or replacing in) a small base environment.
  std::map<std::string, std::string> ambiente{};
  // Directories put before the usual PATH.
  std::vector<std::string> pathAntes{};
  // When set, the daemon starts with this many descriptors at most (soft and hard limit).
  std::optional<rlim_t> limiteDeDescritores{};
};

// Connects to a Unix socket; -1 on failure.
inline int ConectarUnix(const std::string& caminho) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un e{};
  e.sun_family = AF_UNIX;
  caminho.copy(e.sun_path, sizeof e.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The "Threads:" line of /proc/PID/status; -1 when unreadable.
inline int TarefasDe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.rfind("Threads:", 0) == 0) return std::stoi(linha.substr(8));
  }
  return -1;
}

// The thread count once it has held still for half a second (the start-up's resume task is
// short-lived and may still be running just after the socket appears); -1 when unreadable.
inline int TarefasQuandoQuieto(pid_t pid, std::chrono::milliseconds limite = 10s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  int vista = TarefasDe(pid);
  auto desde = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < fim) {
    std::this_thread::sleep_for(50ms);
    const int agora = TarefasDe(pid);
    if (agora != vista) {
      vista = agora;
      desde = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - desde >= 500ms) {
      break;
    }
  }
  return vista;
}

// Sends `dados` on a new connection and reads until the daemon closes it (at most `limite`).
// Everything the daemon wrote, or nullopt when it could not be reached.
inline std::optional<std::string> Trocar(const std::string& caminho, const std::string& dados,
                                         std::chrono::milliseconds limite = 10s) {
  const int fd = ConectarUnix(caminho);
  if (fd < 0) return std::nullopt;
  protocolo::ConexaoUnix conexao(fd);
  conexao.DefinirPrazo(std::chrono::steady_clock::now() + limite);
  // A too-long request may be answered and closed before all of it is sent; read anyway.
  (void)conexao.Escrever(dados);
  // The request is all there is: the daemon sees the end of the stream after it.
  ::shutdown(fd, SHUT_WR);
  std::string lido;
  char buf[4096];
  for (;;) {
    auto n = conexao.Ler(buf);
    if (!n) break;
    lido.append(buf, *n);
  }
  return lido;
}

class Daemon {
 public:
  explicit Daemon(OpcoesDoDaemon opcoes) : opcoes_(std::move(opcoes)) { iniciar(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  ~Daemon() {
    if (pid_ > 0 && !saida_) {
      ::kill(pid_, SIGKILL);
      EsperarSaida(10s);
    }
    if (leitor_.joinable()) leitor_.join();
  }

  pid_t Pid() const { return pid_; }
  const std::string& Socket() const { return opcoes_.socket; }

  // True once the socket accepts connections; false if the daemon exited or time ran out.
  bool EsperarSocket(std::chrono::milliseconds limite = 20s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
      if (!EmExecucao()) return false;
      if (EsperarNoLog("escutando em", 0ms)) {
        const int fd = ConectarUnix(opcoes_.socket);
        if (fd >= 0) {
          ::close(fd);
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Everything the daemon wrote to standard error (and output) so far.
  std::string Log() {
    std::lock_guard trava(mu_);
    return log_;
  }

  // Waits until the log contains `trecho` (or the daemon's output ends).
  bool EsperarNoLog(const std::string& trecho, std::chrono::milliseconds limite = 10s) {
    std::unique_lock trava(mu_);
    return cv_.wait_for(trava, limite, [&] { return log_.find(trecho) != std::string::npos || fimDoLog_; }) &&
           log_.find(trecho) != std::string::npos;
  }

  // One request line (a line feed is added when missing); the whole answer as sent.
  std::optional<std::string> Pedir(std::string linha, std::chrono::milliseconds limite = 10s) {
    if (linha.empty() || linha.back() != '\n') linha += '\n';
    return Trocar(opcoes_.socket, linha, limite);
  }

  // Like Pedir, but tries again until an answer arrives or `limite` passes: right after a
  // shortage of descriptors or threads, the daemon may still be closing the connections that
  // came before, and a connection made meanwhile is dropped without an answer.
  std::optional<std::string> PedirAteResponder(const std::string& linha, std::chrono::milliseconds limite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      auto r = Pedir(linha, std::max(resto, std::chrono::milliseconds(100)));
      if ((r && !r->empty()) || std::chrono::steady_clock::now() >= fim) return r;
      std::this_thread::sleep_for(50ms);
    }
  }

  // A request for `comando`, decoded.
  comum::Resultado<protocolo::Resposta> PedirComando(const std::string& comando) {
    protocolo::Pedido p;
    p.Versao = protocolo::VersaoDoProtocolo;
    p.Comando = comando;
    apoio::EscritorDeMemoria linha;
    (void)protocolo::Escrever(linha, p);
    auto texto = Pedir(linha.escrito);
    if (!texto) return comum::Falhar("não consegui falar com o daemon");
    apoio::FonteDeMemoria fonte(*texto);
    protocolo::LeitorBufferizado leitor(fonte);
    return protocolo::LerResposta(leitor);
  }

  void Sinal(int sinal) {
    if (pid_ > 0 && !saida_) ::kill(pid_, sinal);
  }

  bool EmExecucao() {
    if (saida_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      registrarSaida(status);
      return false;
    }
    return true;
  }

  // The exit status, 128 + the signal for a killed daemon, or nullopt when it is still running.
  std::optional<int> EsperarSaida(std::chrono::milliseconds limite = 10s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (EmExecucao()) {
      if (std::chrono::steady_clock::now() >= fim) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    // The log is complete once the daemon is gone.
    std::unique_lock trava(mu_);
    cv_.wait_for(trava, 5s, [&] { return fimDoLog_; });
    return saida_;
  }

 private:
  void registrarSaida(int status) { saida_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  void iniciar() {
    std::vector<std::string> args{ProgramaDoDaemon()};
    if (opcoes_.argumentos.empty()) {
      args.insert(args.end(), {"-socket", opcoes_.socket});
    } else {
      args.insert(args.end(), opcoes_.argumentos.begin(), opcoes_.argumentos.end());
    }
    std::string path;
    for (const auto& d : opcoes_.pathAntes) path += d + ":";
    path += "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::map<std::string, std::string> ambiente{{"PATH", path}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    // The sanitizers' settings travel to the daemon, which is built with them too.
    for (const char* nome : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(nome)) ambiente[nome] = v;
    }
    for (const auto& [k, v] : opcoes_.ambiente) ambiente[k] = v;

    // Everything the child needs is prepared before fork: after it only system calls run.
    std::vector<std::string> envTexto;
    for (const auto& [k, v] : ambiente) envTexto.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envTexto) envp.push_back(e.data());
    envp.push_back(nullptr);

    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) return;
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::optional<rlim_t> limite = opcoes_.limiteDeDescritores;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(devnull, 0);
      ::dup2(tubo[1], 1);
      ::dup2(tubo[1], 2);
      if (limite) {
        rlimit r{*limite, *limite};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      sigset_t nenhum;
      sigemptyset(&nenhum);
      ::sigprocmask(SIG_SETMASK, &nenhum, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(tubo[1]);
    ::close(devnull);
    const int leitura = tubo[0];
    leitor_ = std::thread([this, leitura] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(leitura, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard trava(mu_);
        if (n <= 0) {
          fimDoLog_ = true;
          cv_.notify_all();
          break;
        }
        log_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(leitura);
    });
  }

  OpcoesDoDaemon opcoes_;
  pid_t pid_ = -1;
  std::optional<int> saida_;
  std::thread leitor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool fimDoLog_ = false;
};

}  // namespace teste
