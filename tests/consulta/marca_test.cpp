// The lookup's sockets really carry the mark: in the sandbox's own network namespace a rule
// drops every DNS packet without it, as the blocked policy does, and the lookup gets through
// only when it marks. The server answers truncated over UDP, so the TCP socket of the fallback
// has to carry the mark too.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "bloqueio/bloqueio.hpp"
#include "consulta/consulta.hpp"
#include "enderecos.hpp"
#include "responder.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Marca, SoAConsultaMarcadaPassaPelaRegraQueRecusaODNS) {
  if (!apoio::naCaixa()) GTEST_SKIP() << "precisa de root numa rede própria: rode-o dentro de tests/caixa/caixa";
  apoio::Responder servidor(apoio::Responder::Modo::Truncado, consulta::PortaDoDNS);
  const std::string regra = fmt::format(
      "table inet teste_consulta {{\n"
      "\tchain saida {{\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tmeta l4proto {{ tcp, udp }} th dport 53 meta mark != {:#010x} drop\n"
      "\t}}\n"
      "}}\n",
      bloqueio::MarcaDaConsulta);
  auto posta = bloqueio::NftReal(regra);
  ASSERT_TRUE(posta.has_value()) << posta.error().Texto();
  const std::vector<comum::Endereco> local{apoio::endereco("127.0.0.1")};

  auto semMarca = consulta::Consultar("api.exemplo.com.br", local, 0, 500ms);
  EXPECT_FALSE(semMarca.has_value());
  EXPECT_EQ(servidor.PerguntasPorUdp(), 0);

  auto comMarca = consulta::Consultar("api.exemplo.com.br", local, bloqueio::MarcaDaConsulta, 5s);
  ASSERT_TRUE(comMarca.has_value()) << comMarca.error().Texto();
  EXPECT_THAT(*comMarca,
              ::testing::UnorderedElementsAre(apoio::endereco("203.0.113.7"), apoio::endereco("2001:db8::7")));
  EXPECT_GT(servidor.PerguntasPorTcp(), 0);

  EXPECT_TRUE(bloqueio::NftReal("delete table inet teste_consulta\n").has_value());
}

}  // namespace
