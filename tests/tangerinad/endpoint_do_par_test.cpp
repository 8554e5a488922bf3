// Where WireGuard sends the tunnel's packets, read back, and set again when it strayed into the
// tunnel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint_do_par.hpp"

namespace {

TEST(EndpointDoPar, LidoDoWg) {
  struct Caso {
    const char* saida;
    std::optional<std::string> esperado;
  } casos[] = {
      {"pUbKeY=\t203.0.113.7:51820\n", "203.0.113.7:51820"},
      {"pUbKeY=\t[2001:db8::7]:443\n", "[2001:db8::7]:443"},
      {"lixo de uma linha só\na=\t10.78.0.1:51820\n", "10.78.0.1:51820"},
      // No endpoint yet, no peer, or something that is not an address and a port.
      {"pUbKeY=\t(none)\n", std::nullopt},
      {"", std::nullopt},
      {"Unable to access interface: No such device\n", std::nullopt},
      {"a=\tvpn.exemplo:51820\n", std::nullopt},
  };
  for (const auto& c : casos) {
    auto lido = tangerinad::LerEndpointDoPar(c.saida);
    EXPECT_EQ(lido ? std::optional(lido->Texto()) : std::nullopt, c.esperado) << c.saida;
  }
}

// A machine whose `wg show` answers what WireGuard has now, recording every command.
struct WgFalso {
  std::string endpoints;
  bool showFalha = false;
  std::vector<std::vector<std::string>> comandos;
  tangerinad::Maquina Maquina() {
    tangerinad::Maquina m;
    m.rodar = [this](std::string_view, const std::string& programa, const std::vector<std::string>& args,
                     comum::OpcoesDeExecucao) {
      std::vector<std::string> c{programa};
      c.insert(c.end(), args.begin(), args.end());
      comandos.push_back(c);
      comum::Execucao e;
      if (args.size() > 2 && args[0] == "show") {
        e.saida = endpoints;
        if (showFalha) e.erro = comum::Erro("exit status 1");
      }
      return e;
    };
    return m;
  }
};

tunel::Config conexao(const char* ip, std::uint16_t porta) {
  tunel::Config c;
  c.ChavePublicaServidor = "c2Vydmlkb3I=";
  c.Endpoint = {"vpn.exemplo", porta};
  c.IPDoEndpoint = comum::LerEndereco(ip).value();
  return c;
}

TEST(EndpointDoPar, SoMexeQuandoSaiuDoServidor) {
  const std::vector<std::string> mostrar{"wg", "show", "wg-tg", "endpoints"};
  struct Caso {
    const char* servidor;
    std::uint16_t porta;
    const char* endpoints;
    std::optional<std::string> visto;  // what the repair reports it found
  } casos[] = {
      {"203.0.113.7", 51820, "k=\t203.0.113.7:51820\n", std::nullopt},
      {"2001:db8::7", 51820, "k=\t[2001:db8::7]:51820\n", std::nullopt},
      // Followed the server's packets that came back through the tunnel: a loop.
      {"203.0.113.7", 51820, "k=\t10.78.0.1:51820\n", "10.78.0.1:51820"},
      {"203.0.113.7", 51820, "k=\t203.0.113.7:51821\n", "203.0.113.7:51821"},
      {"2001:db8::7", 51820, "k=\t10.78.0.1:51820\n", "10.78.0.1:51820"},
      // Nothing to compare: left for the next look.
      {"203.0.113.7", 51820, "k=\t(none)\n", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.endpoints);
    WgFalso wg{.endpoints = c.endpoints, .showFalha = false, .comandos = {}};
    auto r = tangerinad::RepararEndpointDoPar(wg.Maquina(), conexao(c.servidor, c.porta));
    ASSERT_TRUE(r.has_value()) << r.error().Texto();
    EXPECT_EQ(*r ? std::optional((*r)->Texto()) : std::nullopt, c.visto);
    std::vector<std::vector<std::string>> esperados{mostrar};
    if (c.visto) {
      esperados.push_back({"wg", "set", "wg-tg", "peer", "c2Vydmlkb3I=", "endpoint",
                           comum::LerEndereco(c.servidor)->ComPorta(c.porta)});
    }
    EXPECT_EQ(wg.comandos, esperados);
  }
  // A `wg` that cannot tell changes nothing.
  WgFalso falho{.endpoints = "k=\t10.78.0.1:51820\n", .showFalha = true, .comandos = {}};
  auto r = tangerinad::RepararEndpointDoPar(falho.Maquina(), conexao("203.0.113.7", 51820));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(falho.comandos, std::vector<std::vector<std::string>>{mostrar});
}

}  // namespace
