/*
 * Runs configuration texts through api::LerConfiguracao and checks either the four values it
 * extracts or the exact message naming the keys it could not find. A single table drives the test:
 * a row with an empty erro must parse and has its whole ValoresDoTunel compared, while in other
 * rows only the error text is. No server or environment is involved.
 */
#include <gtest/gtest.h>

#include "api/api.hpp"

namespace {

// Holds keys beyond the four that are extracted, such as PrivateKey and AllowedIPs, so the
// complete case also shows that they do not disturb the result.
constexpr const char* Completa =
    "[Interface]\n"
    "PrivateKey = cHJpdmFkYQ==\n"
    "Address = 10.8.0.2/32, fd00::2/128\n"
    "DNS = 10.8.0.1, 1.1.1.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = c2Vydmlkb3I=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = br3.exemplo:51820\n"
    "PersistentKeepalive = 25\n";

TEST(LerConfiguracao, CadaTextoDaSeusValoresOuDizOQueFalta) {
  struct Caso {
    std::string nome;
    std::string texto;
    api::ValoresDoTunel valores;  // all empty when `erro` is set
    std::string erro;
  };
  const api::ValoresDoTunel padrao{"10.8.0.2/32, fd00::2/128", "10.8.0.1", "c2Vydmlkb3I=", "br3.exemplo:51820"};
  // Keys match in any letter case and a value starts after the first '=', so "x=y==" survives
  // whole. The last occurrence of a key wins even when blank: "Address=a" followed by "Address =
  // " leaves Address missing. Missing keys are listed in the fixed order Address, DNS, PublicKey,
  // Endpoint.
  const std::vector<Caso> casos = {
      {"completa", Completa, padrao, ""},
      {"crlf",
       "[Interface]\r\nAddress = 10.8.0.2/32, fd00::2/128\r\nDNS = 10.8.0.1, 1.1.1.1\r\n[Peer]\r\n"
       "PublicKey = c2Vydmlkb3I=\r\nEndpoint = br3.exemplo:51820\r\n",
       padrao, ""},
      {"letra", "ADDRESS=a\nDns=  d1 ,d2\npublicKey=k==\nendPOINT = e:1", {"a", "d1", "k==", "e:1"}, ""},
      {"sem final", "Address=a\nDNS=d\nPublicKey=k\nEndpoint=e", {"a", "d", "k", "e"}, ""},
      {"valor com igual", "Address=a=b\nDNS=d\nPublicKey = x=y==\nEndpoint=e", {"a=b", "d", "x=y==", "e"}, ""},
      {"repetida", "Address=a\nDNS=d\nPublicKey=k\nEndpoint=e\n[Peer]\nEndpoint=f:2", {"a", "d", "k", "f:2"}, ""},
      {"vazio", "", {}, "a configuração recebida não tem Address, DNS, PublicKey, Endpoint"},
      {"so cabecalhos",
       "[Interface]\n[Peer]\n# Endpoint sem igual\n",
       {},
       "a configuração recebida não tem Address, DNS, PublicKey, Endpoint"},
      {"sem dns e endpoint", "Address=a\nPublicKey=k\n", {}, "a configuração recebida não tem DNS, Endpoint"},
      {"dns com virgula",
       "Address=a\nDNS=, 1.1.1.1\nPublicKey=k\nEndpoint=e",
       {},
       "a configuração recebida não tem DNS"},
      {"endpoint comentado",
       "Address=a\nDNS=d\nPublicKey=k\n#Endpoint=e:1\n# Endpoint = e:2",
       {},
       "a configuração recebida não tem Endpoint"},
      {"chave com espaco",
       "Address=a\nDNS=d\nPublic Key=k\nEndpoint=e",
       {},
       "a configuração recebida não tem PublicKey"},
      {"address vazio depois",
       "Address=a\nDNS=d\nPublicKey=k\nEndpoint=e\nAddress =  \n",
       {},
       "a configuração recebida não tem Address"},
      {"chave privada ignorada",
       "PrivateKey=p\nAllowedIPs=0.0.0.0/0\n",
       {},
       "a configuração recebida não tem Address, DNS, PublicKey, Endpoint"},
  };
  for (const auto& c : casos) {
    auto r = api::LerConfiguracao(c.texto);
    if (c.erro.empty()) {
      // A failed ASSERT leaves the test, so *r is never read from an error, and the rows after it
      // do not run.
      ASSERT_TRUE(r) << c.nome << ": " << r.error().Texto();
      EXPECT_EQ(*r, c.valores) << c.nome;
    } else {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error().Texto(), c.erro) << c.nome;
    }
  }
}

}  // namespace
