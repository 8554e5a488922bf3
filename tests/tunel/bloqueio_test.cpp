// The firewall as a step of the bring-up and the tear-down: first up, last down, and gone with
// every failure; seen through its own seam, in order with the recorded commands.

#include <gtest/gtest.h>

#include <algorithm>

#include "ajuda.hpp"

using ajuda::configuracao;
using ajuda::Gravador;
using ajuda::GravadorDeNft;
using tunel::AcessoDeTeste;
using Linhas = std::vector<std::string>;

namespace {

const std::string aplicar = "nft: aplicar";
const std::string remover = "nft: remover";
const std::string listar = "nft: listar";
const std::string escape = "ip route add 203.0.113.7/32 via 192.168.0.1 dev wlp2s0";
const std::string criar = "ip link add wg-tg type wireguard";
const std::string metade1 = "ip route add 0.0.0.0/1 dev wg-tg";

class Bloqueio : public ajuda::Raiz {
 protected:
  // The seam records each batch and also marks it among the commands, to show the order.
  tunel::Tunel fazer() {
    auto t = AcessoDeTeste::Fazer("192.168.0.1", "wlp2s0", g.Executor());
    t.DetectarModo = [] { return sistema::ModoResolved; };
    t.Registrar = [this](std::string_view linha) { registro.emplace_back(linha); };
    AcessoDeTeste::TrocarNft(t, [this, nft = n.Nft()](const std::string& lote) {
      g.comandos.push_back(lote == bloqueio::LoteDeRemocao()    ? remover
                           : lote == bloqueio::LoteDeConsulta() ? "nft: consultar"
                           : lote == bloqueio::LoteDeListagem() ? listar
                                                                : aplicar);
      return nft(lote);
    });
    return t;
  }
  Gravador g;
  GravadorDeNft n;
  Linhas registro;
};

TEST_F(Bloqueio, PrimeiroASubirComAsRegrasDaConexao) {
  auto t = fazer();
  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  ASSERT_FALSE(g.comandos.empty());
  EXPECT_EQ(g.comandos[0], aplicar);
  EXPECT_EQ(g.comandos[2], escape);
  EXPECT_EQ(std::count(g.comandos.begin(), g.comandos.end(), aplicar), 1);
  EXPECT_EQ(std::count(g.comandos.begin(), g.comandos.end(), remover), 0);
  auto regras = bloqueio::Preparar(apoio::endereco("203.0.113.7"), 51820, apoio::endereco("10.8.0.1"), "wg-tg");
  ASSERT_TRUE(regras.has_value());
  // Right after its transaction, still under the turn, the table as we left it is read back:
  // what the watch will compare another program's edits with.
  EXPECT_EQ(n.lotes, (Linhas{bloqueio::Lote(*regras), bloqueio::LoteDeListagem()}));
  EXPECT_EQ(g.comandos[1], listar);
  EXPECT_TRUE(n.tabela);

  // The tear-down removes it last, after the interface and DNS.
  g.comandos.clear();
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(g.comandos.back(), remover);
  EXPECT_FALSE(n.tabela);
}

TEST_F(Bloqueio, DescerPodeDeixarOBloqueio) {
  auto t = fazer();
  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  g.comandos.clear();
  EXPECT_TRUE(t.Descer(tunel::ManterBloqueio::Sim).has_value());
  EXPECT_EQ(std::count(g.comandos.begin(), g.comandos.end(), remover), 0);
  EXPECT_TRUE(n.tabela);
  EXPECT_NE(std::find(g.comandos.begin(), g.comandos.end(), "ip link del wg-tg"), g.comandos.end());
}

TEST_F(Bloqueio, QualquerFalhaDaSubidaTiraOBloqueio) {
  // Before the firewall (no server address), at the escape route, and later in the undo.
  for (const auto& falha : {std::string(), escape, criar, metade1}) {
    SCOPED_TRACE(falha);
    limpar();
    g = Gravador();
    n = GravadorDeNft();
    n.tabela = true;  // as a crashed run leaves it for the reconnection to take over
    auto cfg = configuracao();
    if (falha.empty()) {
      cfg.IPDoEndpoint.reset();
    } else {
      g.Falhar(falha);
    }
    auto t = fazer();
    ASSERT_FALSE(t.Subir(std::move(cfg)).has_value());
    EXPECT_EQ(g.comandos.back(), remover);
    EXPECT_FALSE(n.tabela);
  }
}

TEST_F(Bloqueio, RecusaDoKernelENadaMaisRoda) {
  n.recusarInicio = "add table inet tangerina\ndelete table inet tangerina\ntable";
  auto t = fazer();
  auto r = t.Subir(configuracao());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "bloqueio de tráfego: " + n.recusa.Texto());
  EXPECT_TRUE(comum::eh(r.error(), n.recusa));
  // No route, no interface: the machine is as it was.
  EXPECT_EQ(g.comandos, (Linhas{aplicar, remover}));
  EXPECT_FALSE(t.Aplicado().has_value());
}

TEST_F(Bloqueio, FalhaAoTirarFicaNoRegistro) {
  auto t = fazer();
  n.recusarInicio = bloqueio::LoteDeRemocao();
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(registro, Linhas{"não consegui tirar o bloqueio de tráfego: " + n.recusa.Texto()});
}

}  // namespace
