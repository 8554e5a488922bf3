// Keeping a raised connection: moving the escape route when the machine changes networks, and
// raising the interface again when it went away.

#include <gtest/gtest.h>

#include "ajuda.hpp"

using ajuda::configuracao;
using ajuda::Gravador;
using tunel::AcessoDeTeste;
using Linhas = std::vector<std::string>;

namespace {

class Manter : public ajuda::Raiz {
 protected:
  tunel::Tunel fazer(Gravador& g) {
    auto t = AcessoDeTeste::Fazer("192.168.0.1", "wlp2s0", g.Executor());
    AcessoDeTeste::TrocarEnlaces(t, [](const std::string& nome) { return nome == "wg-tg"; });
    t.DetectarModo = [] { return sistema::ModoResolved; };
    t.Registrar = [](std::string_view) {};
    return t;
  }
};
using Reapontar = Manter;
using Religar = Manter;

TEST_F(Reapontar, TrocaARotaELembraParaODescer) {
  Gravador g;
  auto t = fazer(g);

  // Nothing raised by this handle: nothing to move.
  EXPECT_FALSE(t.ReapontarEscape("10.0.0.1", "eth1").has_value());
  EXPECT_TRUE(g.comandos.empty());

  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  g.comandos.clear();
  ASSERT_TRUE(t.ReapontarEscape("10.0.0.1", "eth1").has_value());
  EXPECT_EQ(g.comandos, (Linhas{"ip route replace 203.0.113.7/32 via 10.0.0.1 dev eth1",
                                "wg set wg-tg peer sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB= endpoint 203.0.113.7:51820"}));
  EXPECT_EQ(t.Gateway(), "10.0.0.1");
  EXPECT_EQ(t.SaidaDev(), "eth1");

  // A refused replace keeps the route it had, and says why.
  g.Falhar("ip route replace 203.0.113.7/32 via 10.9.9.9 dev eth9", "Error: Nexthop has invalid gateway.\n");
  auto r = t.ReapontarEscape("10.9.9.9", "eth9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "mudar a rota de escape: exit status 2 (Error: Nexthop has invalid gateway.)");
  EXPECT_EQ(t.Gateway(), "10.0.0.1");

  // With the interface gone (being raised again) only the route moves: the interface gets the
  // endpoint from its configuration when it comes back.
  AcessoDeTeste::TrocarEnlaces(t, [](const std::string&) { return false; });
  g.comandos.clear();
  ASSERT_TRUE(t.ReapontarEscape("10.0.0.1", "eth1").has_value());
  EXPECT_EQ(g.comandos, (Linhas{"ip route replace 203.0.113.7/32 via 10.0.0.1 dev eth1"}));

  g.comandos.clear();
  ASSERT_TRUE(t.Descer().has_value());
  EXPECT_NE(std::find(g.comandos.begin(), g.comandos.end(), "ip route del 203.0.113.7/32 via 10.0.0.1 dev eth1"),
            g.comandos.end());
}

TEST_F(Reapontar, ServidorIPv6PelaRotaDeCasaIPv6) {
  Gravador g;
  auto t = AcessoDeTeste::Fazer("fe80::1", "eth0", g.Executor());
  AcessoDeTeste::TrocarEnlaces(t, [](const std::string& nome) { return nome == "wg-tg"; });
  t.DetectarModo = [] { return sistema::ModoResolved; };
  t.Registrar = [](std::string_view) {};
  auto cfg = configuracao();
  cfg.Endpoint = apoio::endpoint("[2001:db8:9::7]:51820");
  cfg.IPDoEndpoint = apoio::endereco("2001:db8:9::7");
  ASSERT_TRUE(t.Subir(std::move(cfg)).has_value());
  EXPECT_NE(std::find(g.comandos.begin(), g.comandos.end(), "ip route add 2001:db8:9::7/128 via fe80::1 dev eth0"),
            g.comandos.end());
  g.comandos.clear();
  ASSERT_TRUE(t.ReapontarEscape("fe80::2", "wlan0").has_value());
  EXPECT_EQ(g.comandos, (Linhas{"ip route replace 2001:db8:9::7/128 via fe80::2 dev wlan0",
                                "wg set wg-tg peer sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB= endpoint "
                                "[2001:db8:9::7]:51820"}));
  g.comandos.clear();
  ASSERT_TRUE(t.Descer().has_value());
  EXPECT_NE(std::find(g.comandos.begin(), g.comandos.end(), "ip route del 2001:db8:9::7/128 via fe80::2 dev wlan0"),
            g.comandos.end());
}

const Linhas interface = {"ip link add wg-tg type wireguard", "wg setconf wg-tg " + tunel::CaminhoDaConf(ajuda::caminhos),
                          "ip address add 10.8.0.2/32 dev wg-tg", "ip link set wg-tg up",
                          "ip route add 0.0.0.0/1 dev wg-tg", "ip route add 128.0.0.0/1 dev wg-tg",
                          "ip route flush cache"};

// The key as the daemon reads it for each attempt.
tunel::Momento comChave() {
  tunel::Momento m;
  m.LerChave = [] {
    return comum::Resultado<comum::Segredo>(comum::Segredo(std::string(configuracao().ChavePrivada.Ver())));
  };
  return m;
}

TEST_F(Religar, SoAInterfaceVoltaEUmaFalhaNaoDesfazODns) {
  Gravador g;
  auto t = fazer(g);
  EXPECT_FALSE(t.Reafirmar(tunel::Protecao::Enlace, comChave()).has_value());
  EXPECT_TRUE(g.comandos.empty());

  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  g.comandos.clear();
  // While the interface is there, nothing runs.
  AcessoDeTeste::TrocarEnlaces(t, [](const std::string& nome) { return nome == "wg-tg"; });
  EXPECT_EQ(t.Reafirmar(tunel::Protecao::Enlace, comChave()), tunel::Reafirmacao::Nosso);
  EXPECT_TRUE(g.comandos.empty());

  AcessoDeTeste::TrocarEnlaces(t, [](const std::string&) { return false; });
  EXPECT_EQ(t.Reafirmar(tunel::Protecao::Enlace, comChave()), tunel::Reafirmacao::Reescrito);
  EXPECT_EQ(g.comandos, interface);
  EXPECT_TRUE(t.Aplicado()->ChavePrivada.Vazio());
  // The key read for the attempt is the one WireGuard got.
  EXPECT_NE(g.confLido.value_or("").find("PrivateKey = cPrivadaDeTesteAAAA"), std::string::npos);
  EXPECT_FALSE(ajuda::existe(tunel::CaminhoDaConf(ajuda::caminhos)));

  // A failure removes the half-made interface only: DNS, its marker and the escape route stay
  // for the next attempt.
  g.comandos.clear();
  g.Falhar("ip link set wg-tg up");
  auto r = t.Reafirmar(tunel::Protecao::Enlace, comChave());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "subir a interface: exit status 2");
  EXPECT_EQ(g.comandos, (Linhas{interface[0], interface[1], interface[2], interface[3], "ip link del wg-tg"}));
  EXPECT_TRUE(ajuda::existe(ajuda::caminhos.MarcadorDoDNS()));
  EXPECT_TRUE(t.Aplicado().has_value());

  // Without the key nothing is tried.
  g.comandos.clear();
  tunel::Momento semChave;
  semChave.LerChave = [] { return comum::Resultado<comum::Segredo>(comum::Falhar("sem chave")); };
  EXPECT_FALSE(t.Reafirmar(tunel::Protecao::Enlace, semChave).has_value());
  EXPECT_TRUE(g.comandos.empty());
}

}  // namespace
