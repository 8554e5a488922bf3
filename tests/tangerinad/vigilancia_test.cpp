// Which route the escape route follows when the machine changes networks while connected.

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "apoio/apoio.hpp"
#include "vigilancia.hpp"

namespace {

using RotaDeCasa = tunel::RotaCasa;

// Destino and Prefixo keep their initial values, which is what makes this a default route; a case
// that needs another kind sets them afterwards.
vigia::Rota padrao(std::string gateway, std::uint32_t metrica, unsigned tipo = RTN_UNICAST) {
  vigia::Rota r;
  r.Familia = AF_INET;
  r.Tabela = RT_TABLE_MAIN;
  r.Tipo = tipo;
  r.Gateway = std::move(gateway);
  r.Metrica = metrica;
  return r;
}

TEST(EscolherRotaDeCasa, AMenorMetricaForaDoTunel) {
  tunel::Config c;
  // The tunnel's own addresses: a route whose gateway is one of these, or the resolver below,
  // leads back into the tunnel and cannot carry the escape route.
  c.EnderecoInterno = apoio::enderecos("10.78.0.2/32, fd78::2/128");
  c.Resolvedor = apoio::endereco("10.78.0.1");
  c.IPDoEndpoint = apoio::endereco("203.0.113.7");

  // The escape route itself, a /32 to the endpoint. Its metric of 0 would beat the others if it
  // were taken for a default route.
  vigia::Rota escape = padrao("192.168.0.1", 0);
  escape.Prefixo = 32;
  escape.Destino = "203.0.113.7";
  vigia::Rota semGateway = padrao("", 0);
  vigia::Rota removida = padrao("10.0.0.1", 1);
  removida.Removida = true;

  struct Caso {
    const char* nome;
    std::vector<vigia::Rota> rotas;
    // Parallel to rotas: nomes[i] is the interface of rotas[i], and an empty name means that the
    // interface is gone.
    std::vector<std::string> nomes;
    std::optional<RotaDeCasa> esperado;
  };
  // Unusable routes mostly get metric 0, so choosing by metric before filtering would show: with
  // the ppp0 route at 0 and wlp2s0 at 600, the answer is still wlp2s0. Between usable routes 100
  // beats 600, and on a tie the earlier one stays.
  const std::vector<Caso> casos = {
      {"uma só", {padrao("192.168.0.1", 600)}, {"wlp2s0"}, RotaDeCasa{"192.168.0.1", "wlp2s0"}},
      {"a cabo vence o sem fio", {padrao("192.168.0.1", 600), padrao("10.0.0.1", 100)}, {"wlp2s0", "eth0"},
       RotaDeCasa{"10.0.0.1", "eth0"}},
      {"empate: a primeira", {padrao("192.168.0.1", 100), padrao("10.0.0.1", 100)}, {"wlp2s0", "eth0"},
       RotaDeCasa{"192.168.0.1", "wlp2s0"}},
      {"nenhuma padrão", {escape}, {"wlp2s0"}, std::nullopt},
      {"pela interface do túnel", {padrao("10.78.0.1", 0), padrao("192.168.0.1", 600)}, {"wg-tg", "wlp2s0"},
       RotaDeCasa{"192.168.0.1", "wlp2s0"}},
      {"gateway é o próprio túnel", {padrao("10.78.0.2", 0)}, {"eth0"}, std::nullopt},
      {"gateway é o resolvedor do túnel", {padrao("10.78.0.1", 0)}, {"eth0"}, std::nullopt},
      {"ponto a ponto sem gateway", {semGateway, padrao("192.168.0.1", 600)}, {"ppp0", "wlp2s0"},
       RotaDeCasa{"192.168.0.1", "wlp2s0"}},
      {"interface que já não existe", {padrao("10.0.0.1", 0)}, {""}, std::nullopt},
      {"inalcançável não é caminho", {padrao("10.0.0.1", 0, RTN_UNREACHABLE)}, {"lo"}, std::nullopt},
      {"uma rota que saiu", {removida}, {"eth0"}, std::nullopt},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(tangerinad::escolherRotaDeCasa(caso.rotas, caso.nomes, c), caso.esperado) << caso.nome;
  }
}

}  // namespace
