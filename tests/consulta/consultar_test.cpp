// The lookup against a DNS server of the test's own: the addresses of both families, the TCP
// fallback, a name that does not exist, a server that keeps silent (within the deadline), and
// names or server lists refused before anything is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apoio/apoio.hpp"
#include "consulta/consulta.hpp"
#include "enderecos.hpp"
#include "responder.hpp"

namespace {

using namespace std::chrono_literals;
using Modo = apoio::Responder::Modo;
using ::testing::UnorderedElementsAre;

const std::string host = "api.exemplo.com.br";
const std::vector<comum::Endereco> local{apoio::endereco("127.0.0.1")};

TEST(Consultar, DaOsEnderecosDasDuasFamiliasPorUdpOuPorTcpQuandoTruncada) {
  for (Modo modo : {Modo::Responde, Modo::Truncado}) {
    apoio::Responder servidor(modo);
    auto r = consulta::Consultar(host, local, 0, 5s, servidor.Porta());
    ASSERT_TRUE(r.has_value()) << r.error().Texto();
    EXPECT_THAT(*r, UnorderedElementsAre(apoio::endereco("203.0.113.7"), apoio::endereco("2001:db8::7")));
    EXPECT_GT(servidor.PerguntasPorUdp(), 0);
    if (modo == Modo::Truncado) {
      EXPECT_GT(servidor.PerguntasPorTcp(), 0);
    } else {
      EXPECT_EQ(servidor.PerguntasPorTcp(), 0);
    }
  }
}

TEST(Consultar, NomeQueNaoExisteDizIsso) {
  apoio::Responder servidor(Modo::NaoExiste);
  auto r = consulta::Consultar(host, local, 0, 5s, servidor.Porta());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "não consegui resolver o nome do serviço \"api.exemplo.com.br\": o nome não existe");
}

TEST(Consultar, ServidorCaladoTerminaNoPrazo) {
  apoio::Responder servidor(Modo::Calado);
  const auto inicio = std::chrono::steady_clock::now();
  auto r = consulta::Consultar(host, local, 0, 400ms, servidor.Porta());
  const auto passou = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(),
            "não consegui resolver o nome do serviço \"api.exemplo.com.br\": nenhum servidor de DNS da rede "
            "(127.0.0.1) respondeu em 400 ms");
  // Both tries were made, and the call did not outlive its deadline by more than a slow
  // machine's scheduling.
  EXPECT_GE(servidor.PerguntasPorUdp(), 2);
  EXPECT_LT(passou, 400ms + 300ms);
}

TEST(Consultar, RecusaSemPerguntarNomesQueNaoSaoDeDNSOuNenhumServidor) {
  apoio::Responder servidor(Modo::Responde);
  struct Caso {
    std::string host;
    std::vector<comum::Endereco> resolvedores;
    std::string motivo;
  };
  const std::string invalido = "não é um nome de DNS válido";
  for (const Caso& c : std::vector<Caso>{
           {"", local, invalido},
           {std::string(254, 'a'), local, invalido},
           {"api\\.exemplo.com.br", local, invalido},
           {"api exemplo", local, invalido},
           {"api.exemplo.com.br\n", local, invalido},
           {host, {}, "não encontrei nenhum servidor de DNS da rede para perguntar"},
       }) {
    auto r = consulta::Consultar(c.host, c.resolvedores, 0, 5s, servidor.Porta());
    ASSERT_FALSE(r.has_value()) << c.host;
    EXPECT_THAT(r.error().Texto(), ::testing::StartsWith("não consegui resolver o nome do serviço "));
    EXPECT_THAT(r.error().Texto(), ::testing::EndsWith(": " + c.motivo)) << c.host;
  }
  EXPECT_EQ(servidor.PerguntasPorUdp(), 0);
  // The longest name allowed is asked.
  auto longo = consulta::Consultar(
      std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
      local, 0, 5s, servidor.Porta());
  EXPECT_TRUE(longo.has_value()) << longo.error().Texto();
}

}  // namespace
