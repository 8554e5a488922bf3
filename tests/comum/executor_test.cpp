#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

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
