#include <gtest/gtest.h>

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
