// The service's URL as the firewall will see it: one host and one port, or refused.

#include <gtest/gtest.h>

#include "ajustes/ajustes.hpp"

namespace {

TEST(LerApi, HostEPorta) {
  struct Caso {
    const char* url;
    const char* urlGuardada;
    const char* host;
    int porta;
    bool literal;
  } casos[] = {
      {"https://api.tangerinavpn.com.br", "https://api.tangerinavpn.com.br", "api.tangerinavpn.com.br", 443, false},
      {"https://API.Exemplo.com.br:8443/v1/", "https://API.Exemplo.com.br:8443/v1", "api.exemplo.com.br", 8443, false},
      {"http://servico-local", "http://servico-local", "servico-local", 80, false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"https://[2001:DB8::10]", "https://[2001:DB8::10]", "2001:db8::10", 443, true},
      {"https://[2001:db8::10]:65535/", "https://[2001:db8::10]:65535", "2001:db8::10", 65535, true},
      {"https://[::ffff:203.0.113.10]:1", "https://[::ffff:203.0.113.10]:1", "203.0.113.10", 1, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.url);
    auto api = ajustes::LerApi(c.url);
    ASSERT_TRUE(api.has_value()) << api.error().Texto();
    EXPECT_EQ(api->Url, c.urlGuardada);
    EXPECT_EQ(api->Host, c.host);
    EXPECT_EQ(api->Porta, c.porta);
    EXPECT_EQ(api->Literal().has_value(), c.literal);
  }
}

// Whatever could make the daemon's lookup and the client's HTTP library disagree on where the
// service is, or smuggle anything else along, is refused.
TEST(LerApi, Recusados) {
  for (const char* url : {"",
                          "api.tangerinavpn.com.br",
                          "ftp://api.exemplo",
                          "HTTPS://api.exemplo",
                          "https://",
                          "https:///v1",
                          "https://:443",
                          "https://api.exemplo:",
                          "https://api.exemplo:0",
                          "https://api.exemplo:65536",
                          "https://api.exemplo:+443",
                          "https://api.exemplo:443:1",
                          "https://usuario:senha@api.exemplo",
                          "https://api.exemplo@outro.exemplo",
                          "https://api.exemplo/?x=1",
                          "https://api.exemplo#x",
                          "https://api exemplo",
                          "https://api.exemplo/\x01",
                          "https://api.exemplo\\@outro",
                          "https://açaí.exemplo",
                          "https://2001:db8::10",
                          "https://[2001:db8::10",
                          "https://[api.exemplo]",
                          "https://[203.0.113.10]",
                          "https://[2001:db8::10]x",
                          "https://-api.exemplo",
                          "https://api-.exemplo",
                          "https://api..exemplo",
                          "https://api.exemplo.",
                          "https://1.2.3",
                          "https://api_exemplo.com",
                          "https://999.1.1.1"}) {
    SCOPED_TRACE(url);
    auto api = ajustes::LerApi(url);
    ASSERT_FALSE(api.has_value()) << api->Host;
    EXPECT_EQ(api.error().Texto(), comum::citar(url) + " não é um endereço http(s) utilizável");
  }
}

}  // namespace
