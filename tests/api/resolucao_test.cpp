// Addresses given for the service's name: which URLs lead to the same host and port, as libcurl
// reads them, and the exact entry libcurl is handed. No request leaves the process here; the
// calls themselves are proven in the client's tests, inside the sandbox.

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "api/resolucao.hpp"
#include "apoio/apoio.hpp"

namespace {

using api::resolucao::Destino;

const api::libcurl::Funcoes& curl() {
  auto f = api::libcurl::Carregar();
  EXPECT_TRUE(f) << f.error().Texto();
  return **f;
}

comum::Endereco endereco(std::string_view texto) {
  auto e = comum::LerEndereco(texto);
  EXPECT_TRUE(e) << texto;
  return *e;
}

TEST(Resolucao, DestinoComoALibcurlLe) {
  struct Caso {
    std::string url;
    std::optional<Destino> destino;
  };
  const Caso casos[] = {
      {"https://api.tangerinavpn.com.br", Destino{"api.tangerinavpn.com.br", 443}},
      {"https://API.TangerinaVPN.com.br:443/v1/", Destino{"api.tangerinavpn.com.br", 443}},
      {"http://h.example", Destino{"h.example", 80}},
      {"HTTP://h.example:8080/caminho", Destino{"h.example", 8080}},
      {"https://[2001:db8::1]:8443", Destino{"[2001:db8::1]", 8443}},
      {"https://203.0.113.7", Destino{"203.0.113.7", 443}},
      {"ftp://h.example", std::nullopt},
      {"https://", std::nullopt},
      {"isto não é url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(api::resolucao::DestinoDe(curl(), c.url), c.destino) << c.url;
  }
}

TEST(Resolucao, EntradaDaLibcurl) {
  const std::vector<comum::Endereco> ambos = {endereco("203.0.113.7"), endereco("2001:db8::7")};
  EXPECT_EQ(api::resolucao::Entrada({"api.teste", 443}, ambos), "api.teste:443:203.0.113.7,[2001:db8::7]");
  EXPECT_EQ(api::resolucao::Entrada({"api.teste", 8443}, {endereco("2001:db8::7")}), "api.teste:8443:[2001:db8::7]");
  // Nothing to give, or a host that is never looked up.
  EXPECT_EQ(api::resolucao::Entrada({"api.teste", 443}, {}), std::nullopt);
  EXPECT_EQ(api::resolucao::Entrada({"203.0.113.7", 443}, ambos), std::nullopt);
  EXPECT_EQ(api::resolucao::Entrada({"[2001:db8::1]", 443}, ambos), std::nullopt);
}

// The client's base comes from TANGERINA_API; only the daemon's service at the same host and
// port is pinned.
TEST(Resolucao, SoOMesmoHostEPortaSaoFixados) {
  struct Caso {
    const char* base;
    std::string servico;
    bool fixado;
  };
  const Caso casos[] = {
      {nullptr, "https://api.tangerinavpn.com.br", true},  // the built-in URL
      {"https://api.teste", "https://api.teste:443", true},
      {"https://API.teste/", "https://api.teste", true},
      {"http://api.teste:8080/base", "http://api.teste:8080", true},
      {"https://api.teste", "https://api.teste:8443", false},
      {"https://api.teste", "http://api.teste", false},
      {"https://api.teste", "https://outra.teste", false},
      {"https://api.teste", "", false},
      {"https://203.0.113.7", "https://203.0.113.7", false},  // an address needs no lookup
  };
  for (const Caso& c : casos) {
    apoio::Ambiente ambiente("TANGERINA_API", c.base);
    auto cliente = api::Novo();
    EXPECT_EQ(cliente.FixarEnderecos(c.servico, {endereco("192.0.2.1")}), c.fixado)
        << (c.base ? c.base : "(padrão)") << " " << c.servico;
  }
  apoio::Ambiente ambiente("TANGERINA_API", "https://api.teste");
  EXPECT_FALSE(api::Novo().FixarEnderecos("https://api.teste", {}));
}

}  // namespace
