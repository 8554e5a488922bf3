// The service touches the machine only through the Maquina it was handed: a whole bring-up,
// status and tear-down run in-process against a machine that records, and every program, every
// firewall batch and the DNS arrangement come from it. Anything that went around it would show
// up as a missing line here (and, in this sandbox, find no default route to go through).

#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "roteiro.hpp"
#include "servico.hpp"

namespace {

using protocolo::Situacao;

// A machine whose home route is via 192.168.7.1 on eth9, whose DNS goes through
// systemd-resolved, and whose `wg` reports 77 bytes received; it records what it is asked.
struct MaquinaGravada {
  std::mutex mu;
  std::vector<std::string> comandos;
  std::vector<std::string> lotes;
  int perguntasDeDNS = 0;
  teste::Roteiro roteiro;

  tangerinad::Maquina Maquina() {
    return {
        .rodar = [this](std::string_view, const std::string& programa, const std::vector<std::string>& args,
                        comum::OpcoesDeExecucao) {
          std::string linha = programa;
          for (const auto& a : args) linha += " " + a;
          std::lock_guard trava(mu);
          comandos.push_back(linha);
          comum::Execucao r;
          if (linha == "ip route show default") r.saida = "default via 192.168.7.1 dev eth9 proto dhcp metric 100\n";
          if (linha == "wg show wg-tg transfer") r.saida = "sPublicaDoServidor=\t77\t5\n";
          return r;
        },
        .nft = [this](const std::string& lote) -> comum::Resultado<std::string> {
          std::lock_guard trava(mu);
          lotes.push_back(lote);
          return std::string();
        },
        .rotas = [](int) -> comum::Resultado<std::vector<vigia::Rota>> { return std::vector<vigia::Rota>{}; },
        .nomeDaInterface = [](int) { return std::string(); },
        .modoDNS = [this](const comum::Caminhos&) {
          std::lock_guard trava(mu);
          ++perguntasDeDNS;
          return sistema::ModoResolved;
        },
        .existeEnlace = [](const std::string&) { return true; },
        .enviadoPor = [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
        .abrirVigia = [this](const vigia::Opcoes&) -> comum::Resultado<std::unique_ptr<vigia::Fonte>> {
          return roteiro.Fonte();
        },
        .resolvedoresDaRede = nullptr,
        .consultar = nullptr,
        .agora = [] { return std::chrono::steady_clock::now(); },
    };
  }
  bool Rodou(const std::string& linha) {
    std::lock_guard trava(mu);
    return std::find(comandos.begin(), comandos.end(), linha) != comandos.end();
  }
};

}  // namespace

TEST(Maquina, ConectarStatusEDesconectarSoPelaMaquinaRecebida) {
  apoio::recomecarRaiz();
  const comum::Caminhos caminhos = apoio::caminhosNaRaiz();
  std::filesystem::create_directories(caminhos.Configuracao);
  std::ofstream(caminhos.Chave()) << "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";

  // Never freed: the connection's watch runs on a task of its own that may outlive the test body.
  static auto& maquina = *new MaquinaGravada;
  static auto& servico = *new tangerinad::Servico(caminhos, maquina.Maquina());

  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = "conectar";
  pedido.Conexao = protocolo::Conexao{"sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=", "203.0.113.7:51820",
                                      "10.8.0.2/32", "10.8.0.1", "São Paulo 1"};
  auto r = servico.conectar(pedido);
  ASSERT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(r.Situacao, "conectado");

  {
    std::lock_guard trava(maquina.mu);
    ASSERT_FALSE(maquina.comandos.empty());
    EXPECT_EQ(maquina.comandos.front(), "ip route show default");
    EXPECT_GT(maquina.perguntasDeDNS, 0);
    ASSERT_FALSE(maquina.lotes.empty());
    EXPECT_NE(maquina.lotes.front().find("203.0.113.7"), std::string::npos) << maquina.lotes.front();
  }
  // The escape route goes through the home route the machine reported, and DNS through the
  // arrangement it reported.
  EXPECT_TRUE(maquina.Rodou("ip route add 203.0.113.7/32 via 192.168.7.1 dev eth9"));
  EXPECT_TRUE(maquina.Rodou("ip link add wg-tg type wireguard"));
  EXPECT_TRUE(maquina.Rodou("resolvectl dns wg-tg 10.8.0.1"));
  EXPECT_TRUE(maquina.Rodou("resolvectl domain wg-tg ~."));
  // Nothing of it reached this namespace's own links.
  EXPECT_EQ(::if_nametoindex("wg-tg"), 0u);

  auto s = servico.status();
  EXPECT_EQ(s.Situacao, "conectado");
  EXPECT_EQ(s.ModoDNS, "systemd-resolved");
  EXPECT_EQ(s.RecebidoBytes, 77);

  const std::size_t lotesAntes = [&] {
    std::lock_guard trava(maquina.mu);
    return maquina.lotes.size();
  }();
  auto d = servico.desconectar();
  EXPECT_TRUE(d.Ok);
  EXPECT_TRUE(maquina.Rodou("resolvectl revert wg-tg"));
  EXPECT_TRUE(maquina.Rodou("ip link del wg-tg"));
  EXPECT_TRUE(maquina.Rodou("ip route del 203.0.113.7/32 via 192.168.7.1 dev eth9"));
  std::lock_guard trava(maquina.mu);
  EXPECT_GT(maquina.lotes.size(), lotesAntes) << "the firewall is taken away through the same seam";
}
