/*
 * Checks that an error keeps its identity, type and system code while wrappers add context: eh
 * looks for a sentinel, como for a payload type and FalhouCom for an errno value, each through the
 * chain of causes.
 */
#include <gtest/gtest.h>

#include "comum/comum.hpp"

using comum::Erro;

namespace {
const Erro ErrSentinela("sentinela");

struct ComDados {
  int limite;
  std::string Texto() const { return "limite de " + std::to_string(limite); }
};
}  // namespace

TEST(Erro, SentinelaReconhecidaPelaIdentidadeAtravesDeEnvoltorios) {
  Erro embrulhado = Erro::Envolver("subir a interface", Erro::Envolver("passo", ErrSentinela));
  EXPECT_EQ(embrulhado.Texto(), "subir a interface: passo: sentinela");
  EXPECT_TRUE(comum::eh(embrulhado, ErrSentinela));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(comum::eh(Erro("sentinela"), ErrSentinela));
  Erro copia = ErrSentinela;
  EXPECT_TRUE(comum::eh(copia, ErrSentinela));
}

TEST(Erro, TipadoReconhecidoPeloTipoAtravesDaCadeia) {
  // The outer text is given whole and the typed value sits one level down as the cause, so como
  // has to walk the chain to reach the limite of 3.
  Erro e = Erro::ComCausa("falhou: limite de 3 (mais)", Erro::De(ComDados{3}));
  const ComDados* d = comum::como<ComDados>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->limite, 3);
  EXPECT_EQ(comum::como<ComDados>(Erro("x")), nullptr);
  EXPECT_EQ(comum::como<comum::CodigoDoSistema>(e), nullptr);
}

TEST(Erro, ErroDoSistemaGuardaOCodigo) {
  Erro e = comum::ErroDoSistema("chown", "/run/x.sock", EPERM);
  EXPECT_EQ(e.Texto(), "chown /run/x.sock: Operation not permitted");
  EXPECT_TRUE(comum::FalhouCom(Erro::Envolver("dono do socket", e), EPERM));
  EXPECT_FALSE(comum::FalhouCom(e, ENOENT));
}
