#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apoio/apoio.hpp"
#include "comum/comum.hpp"

using comum::ExecutorReal;

TEST(Executor, SaidaEErroIntercaladosNaOrdem) {
  auto r = ExecutorReal("", "sh", {"-c", "echo um; echo dois >&2; echo tres"});
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.saida, "um\ndois\ntres\n");
}

TEST(Executor, EntradaPadraoQuandoDada) {
  auto r = ExecutorReal("linha 1\nlinha 2\n", "cat", {});
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.saida, "linha 1\nlinha 2\n");
  // Without text the program reads nothing (end of input at once).
  EXPECT_EQ(ExecutorReal("", "cat", {}).saida, "");
  // Large input in both directions does not dead-lock.
  std::string grande(1 << 20, 'x');
  EXPECT_EQ(ExecutorReal(grande, "cat", {}).saida.size(), grande.size());
}

TEST(Executor, ArgumentosSemShell) {
  auto r = ExecutorReal("", "printf", {"%s|", "a b", "$HOME", ";ls"});
  EXPECT_EQ(r.saida, "a b|$HOME|;ls|");
}

TEST(Executor, ErrosNomeiamStatusSinalOuAusencia) {
  auto status = ExecutorReal("", "sh", {"-c", "echo saída; exit 3"});
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.erro->Texto(), "exit status 3");
  EXPECT_EQ(status.saida, "saída\n");

  auto sinal = ExecutorReal("", "sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(sinal.Ok());
  EXPECT_EQ(sinal.erro->Texto(), "signal: terminated");

  auto ausente = ExecutorReal("", "programa-que-nao-existe-tg", {});
  ASSERT_FALSE(ausente.Ok());
  EXPECT_EQ(ausente.erro->Texto(), "exec: \"programa-que-nao-existe-tg\": executable file not found in $PATH");

  // A program that exits without reading its input is not a crash of ours.
  auto semLer = ExecutorReal(std::string(1 << 20, 'x'), "true", {});
  EXPECT_TRUE(semLer.Ok());
}

TEST(Executor, ProcurarNoPath) {
  EXPECT_FALSE(comum::ProcurarNoPath("sh").empty());
  EXPECT_TRUE(comum::ProcurarNoPath("programa-que-nao-existe-tg").empty());
}

TEST(Executor, FluxosDescartados) {
  auto soSaida = comum::Executar("", "sh", {"-c", "echo aviso >&2; echo chave"}, {.descartarErroPadrao = true});
  EXPECT_TRUE(soSaida.Ok());
  EXPECT_EQ(soSaida.saida, "chave\n");
  auto nada = comum::Executar("", "sh", {"-c", "echo a; echo b >&2; exit 1"},
                              {.descartarErroPadrao = true, .descartarSaidaPadrao = true});
  EXPECT_EQ(nada.saida, "");
  ASSERT_FALSE(nada.Ok());
  EXPECT_EQ(nada.erro->Texto(), "exit status 1");
}

TEST(Executor, SinaisNomeados) {
  const std::pair<const char*, const char*> casos[] = {
      {"kill -KILL $$", "signal: killed"}, {"kill -INT $$", "signal: interrupt"}, {"kill -HUP $$", "signal: hangup"}};
  for (auto [script, esperado] : casos) {
    auto r = ExecutorReal("", "sh", {"-c", script});
    ASSERT_FALSE(r.Ok()) << script;
    EXPECT_EQ(r.erro->Texto(), esperado);
  }
}

// The daemon ignores and blocks signals for its own reasons; none of that may reach a program it
// runs (an ignored SIGPIPE or a blocked SIGTERM would change how `ip` or `wg` end).
TEST(Executor, ProgramaComecaComSinaisPadraoEMascaraVazia) {
  struct sigaction antigoUsr1 {}, antigoQuit {}, ignorar {};
  ignorar.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignorar, &antigoUsr1);
  sigaction(SIGQUIT, &ignorar, &antigoQuit);
  sigset_t bloquear, antigaMascara;
  sigemptyset(&bloquear);
  sigaddset(&bloquear, SIGTERM);
  sigaddset(&bloquear, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &bloquear, &antigaMascara);

  auto r = ExecutorReal("", "grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &antigaMascara, nullptr);
  sigaction(SIGUSR1, &antigoUsr1, nullptr);
  sigaction(SIGQUIT, &antigoQuit, nullptr);
  ASSERT_TRUE(r.Ok()) << r.saida;
  unsigned long long bloqueados = 0, ignorados = 0;
  ASSERT_EQ(std::sscanf(r.saida.c_str(), "SigBlk: %llx SigIgn: %llx", &bloqueados, &ignorados), 2) << r.saida;
  EXPECT_EQ(bloqueados, 0u);
  // The C library keeps its two internal real-time signals (32 and 33) ignored in every child it
  // spawns; the program's own C library takes them over. Every other signal is at its default.
  EXPECT_EQ(ignorados & ~0x180000000ULL, 0u) << r.saida;
}

TEST(Executor, NenhumDescritorVazaParaOPrograma) {
  // One opened without close-on-exec, as a library might: still not inherited.
  int solto = open("/dev/null", O_RDONLY);
  ASSERT_GE(solto, 3);
  // `ls` lists the descriptors of the shell that the executor started.
  auto r = ExecutorReal("entrada", "sh", {"-c", "cat >/dev/null; ls /proc/$$/fd"});
  auto semEntrada = ExecutorReal("", "sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"});
  close(solto);
  ASSERT_TRUE(r.Ok()) << r.saida;
  EXPECT_EQ(r.saida, "0\n1\n2\n");
  // Without text, standard input is /dev/null rather than anything of ours.
  EXPECT_EQ(semEntrada.saida, "0\n1\n2\n/dev/null\n");
}

namespace {

using namespace std::chrono_literals;

std::size_t descritoresAbertos() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once `pid` is gone or only a zombie of some other parent (it no longer runs).
bool parou(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    if (!std::getline(stat, linha)) return true;
    auto fecha = linha.rfind(')');
    if (fecha != std::string::npos && linha.size() > fecha + 2 && linha[fecha + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// No child of this test process is left, running or unreaped.
bool semFilhos() {
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

struct Cronometro {
  std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
  std::chrono::milliseconds Decorrido() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
  }
};

}  // namespace

// A program that runs past its deadline is stopped, whether it obeys SIGTERM or not; what it
// started goes with it, and neither a zombie nor a descriptor is left behind.
TEST(Executor, PrazoParaQuemDormeEQuemIgnoraSigterm) {
  struct Caso {
    const char* nome;
    std::string script;
    std::chrono::milliseconds minimo;
  };
  const Caso casos[] = {
      {"dorme", "sleep 30 & echo $!; wait", 300ms},
      // Ignored signals stay ignored across exec: `sleep` ignores SIGTERM too.
      {"ignora SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait", 300ms + comum::ToleranciaAoParar},
  };
  const std::size_t antes = descritoresAbertos();
  for (const auto& c : casos) {
    Cronometro relogio;
    auto r = comum::Executar("", "sh", {"-c", c.script}, {.prazo = 300ms});
    const auto decorrido = relogio.Decorrido();
    ASSERT_FALSE(r.Ok()) << c.nome;
    EXPECT_EQ(r.erro->Texto(), "\"sh\" não terminou em 300 ms e foi parado") << c.nome;
    EXPECT_GE(decorrido, c.minimo) << c.nome;
    EXPECT_LT(decorrido, c.minimo + 2s) << c.nome;
    // The `sleep` it started in the background was stopped with it.
    const pid_t neto = std::atoi(r.saida.c_str());
    ASSERT_GT(neto, 0) << r.saida;
    EXPECT_TRUE(parou(neto)) << c.nome;
    EXPECT_TRUE(semFilhos()) << c.nome;
  }
  EXPECT_EQ(descritoresAbertos(), antes);
  EXPECT_EQ(comum::Executar("", "sleep", {"5"}, {.prazo = 1s}).erro->Texto(),
            "\"sleep\" não terminou em 1 s e foi parado");
}

TEST(Executor, SaidaAlemDoLimiteParaOPrograma) {
  const std::size_t antes = descritoresAbertos();
  // Endless output: stopped at the cap, keeping exactly the cap.
  Cronometro relogio;
  auto sem_fim = comum::ExecutorReal("", "yes", {});
  EXPECT_LT(relogio.Decorrido(), 5s);
  ASSERT_FALSE(sem_fim.Ok());
  EXPECT_EQ(sem_fim.erro->Texto(), "\"yes\" escreveu mais de 1048576 bytes e foi parado");
  EXPECT_EQ(sem_fim.saida.size(), comum::LimiteDeSaida);

  // Exactly the cap is allowed; one byte more is not.
  const std::pair<int, bool> casos[] = {{1000, true}, {1001, false}};
  for (auto [bytes, ok] : casos) {
    auto r = comum::Executar("", "head", {"-c", std::to_string(bytes), "/dev/zero"}, {.limiteDeSaida = 1000});
    EXPECT_EQ(r.Ok(), ok) << bytes;
    EXPECT_EQ(r.saida.size(), 1000u) << bytes;
  }
  EXPECT_TRUE(semFilhos());
  EXPECT_EQ(descritoresAbertos(), antes);
}

// A program sees PATH and LC_ALL=C and nothing else from us, unless a variable is asked for.
TEST(Executor, AmbienteFixo) {
  apoio::Ambiente lang("LANG", "pt_BR.UTF-8");
  apoio::Ambiente logLevel("LOG_LEVEL", "verbose");
  apoio::Ambiente ausente("NAO_DEFINIDA_TG", nullptr);
  const std::string path = std::getenv("PATH");
  EXPECT_EQ(comum::ExecutorReal("", "env", {}).saida, "PATH=" + path + "\nLC_ALL=C\n");
  EXPECT_EQ(comum::Executar("", "env", {}, {.herdar = {"LOG_LEVEL", "NAO_DEFINIDA_TG"}}).saida,
            "PATH=" + path + "\nLC_ALL=C\nLOG_LEVEL=verbose\n");
  // The messages of a program come in one language whatever the caller's.
  auto r = comum::ExecutorReal("", "ls", {"/nao-existe-tg"});
  EXPECT_NE(r.saida.find("No such file or directory"), std::string::npos) << r.saida;
}

// The call ends when the program exits, even when something it left in the background holds
// its output open (as a daemon that keeps the descriptors it was given).
TEST(Executor, ProgramaQueVaiParaOFundoNaoPrendeAChamada) {
  Cronometro relogio;
  auto r = comum::ExecutorReal("", "sh", {"-c", "sleep 30 & echo $!; echo pronto >&2"});
  EXPECT_LT(relogio.Decorrido(), 2s);
  ASSERT_TRUE(r.Ok()) << r.erro->Texto();
  const pid_t fundo = std::atoi(r.saida.c_str());
  ASSERT_GT(fundo, 0) << r.saida;
  EXPECT_EQ(r.saida, std::to_string(fundo) + "\npronto\n");
  // It was not stopped: daemons are meant to go on.
  EXPECT_EQ(::kill(fundo, 0), 0);
  ::kill(fundo, SIGKILL);
  EXPECT_TRUE(semFilhos());
}

TEST(Executor, ExecutorComOutroPrazo) {
  auto curto = comum::ExecutorComPrazo(200ms);
  auto r = curto("", "sleep", {"5"});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.erro->Texto(), "\"sleep\" não terminou em 200 ms e foi parado");
  EXPECT_EQ(curto("abc", "cat", {}).saida, "abc");
}
