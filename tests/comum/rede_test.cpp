// Network values read once where they come in: addresses, interface address lists and
// endpoints, with what each refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "comum/rede.hpp"
#include "comum/texto.hpp"

namespace {

using comum::Familia;

// Each row is either refused or gives a family and one canonical spelling, so two ways of writing
// an address compare equal as text: "2001:DB8:0:0::7" becomes "2001:db8::7".
TEST(Rede, EnderecosNaFormaCanonicaComAFamilia) {
  struct Caso {
    const char* texto;
    std::optional<std::pair<Familia, const char*>> esperado;  // none: refused
  } casos[] = {
      {"203.0.113.7", {{Familia::IPv4, "203.0.113.7"}}},
      {"2001:DB8:0:0::7", {{Familia::IPv6, "2001:db8::7"}}},
      {"fd00::1", {{Familia::IPv6, "fd00::1"}}},
      // Packets to an IPv4-mapped address leave as IPv4.
      {"::ffff:10.8.0.1", {{Familia::IPv4, "10.8.0.1"}}},
      {"", std::nullopt},
      {"vpn.exemplo", std::nullopt},
      {"203.0.113.007", std::nullopt},
      {"203.0.113.7/32", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},  // a zone names a link of this machine, not a server
      {" 10.8.0.1", std::nullopt},
      {"10.8.0.1\n", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto r = comum::LerEndereco(c.texto);
    if (!c.esperado) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Texto(), comum::citar(c.texto) + " não é um endereço IP");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Texto();
    EXPECT_EQ(r->familia, c.esperado->first);
    EXPECT_EQ(r->texto, c.esperado->second);
  }
  // IPv6 gets brackets because its own colons would otherwise run into the one before the port.
  EXPECT_EQ(comum::LerEndereco("2001:db8::7")->ComPorta(51820), "[2001:db8::7]:51820");
  EXPECT_EQ(comum::LerEndereco("203.0.113.7")->ComPorta(51820), "203.0.113.7:51820");
  // The address width is also the largest prefix the list reader below accepts: 128 passes and 129
  // is refused.
  EXPECT_EQ(comum::LerEndereco("2001:db8::7")->Bits(), 128);
  EXPECT_EQ(comum::LerEndereco("203.0.113.7")->Bits(), 32);
}

TEST(Rede, ListaDeEnderecosDaInterface) {
  // Blanks around a comma are not part of an item, but the item's own spelling is kept: `texto`
  // stays "FD00::2/128" while `endereco.texto` is in canonical lower case.
  auto r = comum::LerListaDeEnderecos("10.64.0.2/32, FD00::2/128 ,10.64.0.3");
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  ASSERT_EQ(r->size(), 3u);
  // Each item as received (for `ip`), and its parsed parts.
  EXPECT_EQ((*r)[0].texto, "10.64.0.2/32");
  EXPECT_EQ((*r)[1].texto, "FD00::2/128");
  EXPECT_EQ((*r)[1].endereco.texto, "fd00::2");
  EXPECT_EQ((*r)[1].prefixo, 128);
  // A missing prefix stays empty and is not filled in with 32, so the caller can tell the two
  // apart.
  EXPECT_EQ((*r)[2].prefixo, std::nullopt);
  // An explicit /0 is a value of its own; comparing an empty optional with 0 would be false.
  EXPECT_TRUE(comum::LerListaDeEnderecos("10.64.0.2/0")->front().prefixo == 0);

  // One bad item refuses the whole list. Prefixes take plain digits without a sign or leading
  // zero, so "/08" fails although 8 is in range, and an empty item between, before or after commas
  // fails too.
  for (const char* ruim : {"", "10.64.0.2/", "10.64.0.2/33", "fd00::2/129", "10.64.0.2/+8", "10.64.0.2/032",
                           "10.64.0.2/08", "fd00::2/064", "10.64.0.2,", ",10.64.0.2", "10.64.0.2/32 dev eth0",
                           "-10.64.0.2", "vpn.exemplo", "10.64.0.2/32,,fd00::2", "fe80::2%wg0/64"}) {
    SCOPED_TRACE(ruim);
    auto e = comum::LerListaDeEnderecos(ruim);
    ASSERT_FALSE(e.has_value());
    // The error quotes the whole list as given, not just the item that failed.
    EXPECT_EQ(e.error().Texto(), comum::citar(ruim) + " não é uma lista de endereços IP");
  }
}

TEST(Rede, Endpoints) {
  struct Caso {
    const char* texto;
    const char* host;  // nullptr: refused
    std::uint16_t porta;
    bool literal;
  } casos[] = {
      {"vpn-sp.exemplo.com.br:51820", "vpn-sp.exemplo.com.br", 51820, false},
      {"203.0.113.7:51820", "203.0.113.7", 51820, true},
      {"[2001:db8::7]:443", "2001:db8::7", 443, true},
      {"h:1", "h", 1, false},
      {"h:65535", "h", 65535, false},
      {"h:051820", nullptr, 0, false},  // six digits
      {"h:05182", "h", 5182, false},
      {"h", nullptr, 0, false},
      {"h:", nullptr, 0, false},
      {":51820", nullptr, 0, false},
      {"h:0", nullptr, 0, false},
      {"h:65536", nullptr, 0, false},
      {"h:+1", nullptr, 0, false},
      {"h:1 }", nullptr, 0, false},
      {"2001:db8::7:51820", nullptr, 0, false},  // which colon ends the address?
      {"[2001:db8::7:51820", nullptr, 0, false},
      {"[2001:db8::7]51820", nullptr, 0, false},
      {"[]:51820", nullptr, 0, false},
      {"[[::1]]:51820", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  // A row with a null `host` must be refused; its `porta` and `literal` are then not looked at.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto r = comum::LerEndpoint(c.texto);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.has_value());
      // `eh` matches the error against a fixed value, so callers can recognise this refusal
      // without comparing its text, which is the same for every bad row.
      EXPECT_TRUE(comum::eh(r.error(), comum::ErrFormatoDoEndpoint));
      EXPECT_EQ(r.error().Texto(), "endereço do servidor em formato inesperado");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->porta, c.porta);
    // `Literal()` holds an address only when the host is one, and is empty for a name that still
    // has to be resolved.
    EXPECT_EQ(r->Literal().has_value(), c.literal);
    // Written back, it reads the same.
    auto deNovo = comum::LerEndpoint(r->Texto());
    ASSERT_TRUE(deNovo.has_value());
    // Compares values, not spelling: "h:05182" has port 5182 and need not be written with the
    // zero. For "[2001:db8::7]:443" the text must regain its brackets, or the second reading would
    // be refused.
    EXPECT_EQ(*deNovo, *r);
  }
}

}  // namespace
