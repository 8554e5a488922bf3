/*
 * Checks how the home route is read and how the escape route to the server is added and removed,
 * with a recorder standing in for the `ip` program. Each test gives a Gravador the output or
 * failure for one exact command line, passes its executor to the code under test, then compares
 * the recorded commands, the result and the error text. The table tests make a new Gravador per
 * case, so nothing programmed or recorded carries over.
 */
#include <gtest/gtest.h>

#include "ajuda.hpp"

using ajuda::Gravador;
using tunel::AcessoDeTeste;

namespace {

struct CasoRota {
  const char* nome;
  // Raw output, spaces and newlines included. The expected error quotes it trimmed at the end and
  // with inner newlines escaped.
  std::string saida;
  std::string gateway, dev;  // expected; both empty means the error
  // Selects the branch: when empty, gateway and dev are compared; otherwise only this text is.
  std::string erro;
};

TEST(RotaDeCasa, LeAPrimeiraRotaPadrao) {
  const std::string naoAchei = "não achei gateway e interface na rota de casa: ";
  const CasoRota casos[] = {
      {"sem fio com protocolo e métrica",
       "default via 192.168.0.1 dev wlp2s0 proto dhcp src 192.168.0.23 metric 600 \n", "192.168.0.1", "wlp2s0", ""},
      {"duas rotas, vale a primeira",
       "default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.1.0.1 dev wlan0 metric 600\n", "10.0.0.1", "eth0", ""},
      {"palavra repetida: vale a última", "default via 10.0.0.1 dev eth0 via 10.0.0.9\n", "10.0.0.9", "eth0", ""},
      {"ponto a ponto, sem gateway", "default dev ppp0 scope link \n", "", "",
       naoAchei + "\"default dev ppp0 scope link\""},
      {"sem rota padrão", "", "", "", naoAchei + "\"\""},
      {"via no fim da linha", "default dev eth0 via\n", "", "", naoAchei + "\"default dev eth0 via\""},
      // Only the first line is read, but the whole output is quoted.
      {"primeira linha sem gateway", "default dev ppp0\ndefault via 10.0.0.1 dev eth0\n", "", "",
       naoAchei + "\"default dev ppp0\\ndefault via 10.0.0.1 dev eth0\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Gravador g;
    g.saidas["ip route show default"] = c.saida;
    auto r = tunel::RotaDeCasa(g.Executor());
    EXPECT_EQ(g.comandos, std::vector<std::string>{"ip route show default"});
    if (c.erro.empty()) {
      // Must be an ASSERT, since reading a missing route below would be undefined; it also ends
      // the whole test, skipping the remaining cases.
      ASSERT_TRUE(r.has_value()) << r.error().Texto();
      EXPECT_EQ(r->Gateway, c.gateway);
      EXPECT_EQ(r->Dev, c.dev);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Texto(), c.erro);
    }
  }
}

TEST(RotaDeCasa, DaFamiliaDoServidor) {
  Gravador g;
  // The gateway is link-local, so it means nothing without its device: both have to come from the
  // same line.
  g.saidas["ip -6 route show default"] = "default via fe80::1 dev wlp2s0 proto ra metric 600 pref medium\n";
  auto r = tunel::RotaDeCasa(g.Executor(), comum::Familia::IPv6);
  EXPECT_EQ(g.comandos, std::vector<std::string>{"ip -6 route show default"});
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(r->Gateway, "fe80::1");
  EXPECT_EQ(r->Dev, "wlp2s0");
}

TEST(RotaDeCasa, FalhaDoIpSemASaida) {
  Gravador g;
  g.Falhar("ip route show default", "Error: something odd\n");
  auto r = tunel::RotaDeCasa(g.Executor());
  ASSERT_FALSE(r.has_value());
  // Only the exit status is reported here; what `ip` printed is left out, unlike in the escape
  // route's errors.
  EXPECT_EQ(r.error().Texto(), "ler a rota de casa: exit status 2");
  EXPECT_TRUE(comum::eh(r.error(), g.ErroDe("ip route show default")));
}

struct CasoEscape {
  const char* nome;
  bool adicionar;
  std::string gateway;
  std::optional<std::string> saidaDaFalha;  // none: ip succeeds
  std::string erro;                         // empty: success expected
};

TEST(RotaEscape, ToleraOQueJaEstaComoQueremosENadaMais) {
  // Each tolerated failure belongs to one direction: "File exists" when adding, "No such process"
  // when deleting, because the table is then already as wanted.
  const CasoEscape casos[] = {
      {"acrescentar", true, "192.168.0.1", std::nullopt, ""},
      {"acrescentar o que já existe", true, "192.168.0.1", "RTNETLINK answers: File exists\n", ""},
      {"apagar", false, "192.168.0.1", std::nullopt, ""},
      {"apagar o que não existe", false, "192.168.0.1", "RTNETLINK answers: No such process\n", ""},
      // The tear-down goes on, and logs this one.
      {"apagar falhando por outro motivo", false, "192.168.0.1", "RTNETLINK answers: Network is unreachable\n",
       "rota de escape para o servidor: exit status 2 (RTNETLINK answers: Network is unreachable)"},
      {"acrescentar falhando", true, "192.168.0.1", "  RTNETLINK answers: Network is unreachable\n",
       "rota de escape para o servidor: exit status 2 (RTNETLINK answers: Network is unreachable)"},
      {"acrescentar sem gateway", true, "", "Error: any valid address is expected rather than \"dev\".\n",
       "rota de escape para o servidor: exit status 2 (Error: any valid address is expected rather than \"dev\".)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Gravador g;
    // With an empty gateway this has two spaces after `via`: the empty argument is still passed,
    // and `ip` is the one to refuse it.
    std::string linha =
        std::string("ip route ") + (c.adicionar ? "add" : "del") + " 203.0.113.7/32 via " + c.gateway + " dev wlp2s0";
    if (c.saidaDaFalha) g.Falhar(linha, *c.saidaDaFalha);
    auto t = AcessoDeTeste::Fazer(c.gateway, "wlp2s0", g.Executor());
    auto r = AcessoDeTeste::rotaEscape(t, apoio::endereco("203.0.113.7"), c.adicionar);
    // One command even when the failure is tolerated: no retry and no second look at the table.
    EXPECT_EQ(g.comandos, std::vector<std::string>{linha});
    if (c.erro.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Texto();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Texto(), c.erro);
      // The added context must wrap the runner's error, not replace it, so callers can still find
      // the cause.
      EXPECT_TRUE(comum::eh(r.error(), g.ErroDe(linha)));
    }
  }
}

// A server reached over IPv6: a /128 through the IPv6 gateway, added, moved and removed.
TEST(RotaEscape, ServidorIPv6) {
  Gravador g;
  auto t = AcessoDeTeste::Fazer("fe80::1", "eth0", g.Executor());
  ASSERT_TRUE(AcessoDeTeste::rotaEscape(t, apoio::endereco("2001:db8:9::7"), true).has_value());
  ASSERT_TRUE(AcessoDeTeste::rotaEscape(t, apoio::endereco("2001:db8:9::7"), false).has_value());
  // Both calls use the same handle, so the removal names the gateway and device of the addition.
  EXPECT_EQ(g.comandos, (std::vector<std::string>{"ip route add 2001:db8:9::7/128 via fe80::1 dev eth0",
                                                  "ip route del 2001:db8:9::7/128 via fe80::1 dev eth0"}));
}

}  // namespace
