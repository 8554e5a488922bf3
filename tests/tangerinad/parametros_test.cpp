// The parameter check of "conectar" and the endpoint lookup, in-process (the lookup reads the
// sandbox's own /etc/hosts).

#include <gtest/gtest.h>

#include <string>

#include "amostras.hpp"
#include "comum/comum.hpp"
#include "daemon.hpp"
#include "parametros.hpp"

using namespace tangerinad;

namespace {


// Restores a sandbox file a test rewrote.
struct ArquivoGuardado {
  std::string caminho, antes;
  // The copy is taken at construction, so an instance has to exist before the test rewrites the
  // file. One that can't be read counts as empty.
  explicit ArquivoGuardado(std::string c) : caminho(std::move(c)), antes(comum::LerArquivo(caminho).value_or("")) {}
  // Runs on every way out of the test body, including the early return of a failed ASSERT, so
  // later tests in the process see the earlier contents. The mode becomes 0644 whatever it was
  // before.
  ~ArquivoGuardado() { (void)comum::SubstituirArquivo(caminho, antes, 0644); }
};

}  // namespace

// The accepted shapes: a prefix may be absent or as low as /0, a blank may follow the comma, the
// resolver may be IPv6 or IPv4-mapped, and the server name may be empty or hold non-ASCII letters.
TEST(Parametros, AceitaOQueOTunelSabeUsar) {
  struct Caso {
    std::string endereco, resolvedor, servidor;
  };
  for (const Caso& caso : std::initializer_list<Caso>{
           {"10.64.0.2/32", "10.64.0.1", "São Paulo 1"},
           {"10.64.0.2", "fd00::1", ""},
           {"10.64.0.2/32, fd00::2/128", "10.64.0.1", "Rio"},
           {"10.64.0.2/0,fd00::2", "::ffff:10.64.0.1", "Rio"},
       }) {
    SCOPED_TRACE(caso.endereco + " / " + caso.resolvedor);
    auto c = conexaoBoa();
    c.EnderecoInterno = caso.endereco;
    c.Resolvedor = caso.resolvedor;
    c.Servidor = caso.servidor;
    EXPECT_TRUE(validarConexao(c).has_value());
  }
}

// Each case spoils a single field of a connection that otherwise passes, so the exact message
// shows which check refused it.
TEST(Parametros, RecusaControlesResolvedorQueNaoEhIPEEnderecosMalFormados) {
  struct Caso {
    std::string nome;
    std::function<void(protocolo::Conexao&)> mudar;
    std::string erro;
  };
  // The control check can't look only for bytes below 0x20 and 0x7f: U+0085 arrives as the two
  // bytes c2 85. Nor can it refuse every high byte, since "São Paulo 1" is accepted above.
  const std::vector<Caso> casos{
      {"linha na chave", [](auto& c) { c.ChavePublicaServidor += "\n[Peer]"; },
       "o campo chave_publica_servidor tem um caractere de controle"},
      {"linha no endpoint", [](auto& c) { c.Endpoint += "\nPostUp = sh"; },
       "o campo endpoint tem um caractere de controle"},
      {"linha no endereço", [](auto& c) { c.EnderecoInterno = "10.64.0.2/32\n"; },
       "o campo endereco_interno tem um caractere de controle"},
      {"linha no resolvedor", [](auto& c) { c.Resolvedor = "10.64.0.1\nnameserver 8.8.8.8"; },
       "o campo resolvedor tem um caractere de controle"},
      {"retorno no servidor", [](auto& c) { c.Servidor = "Rio\r"; }, "o campo servidor tem um caractere de controle"},
      {"tab", [](auto& c) { c.Servidor = "a\tb"; }, "o campo servidor tem um caractere de controle"},
      {"DEL", [](auto& c) { c.Endpoint = "a\x7f:1"; }, "o campo endpoint tem um caractere de controle"},
      {"C1 (U+0085)", [](auto& c) { c.Servidor = "Rio\xc2\x85"; }, "o campo servidor tem um caractere de controle"},
      {"resolvedor nome", [](auto& c) { c.Resolvedor = "dns.exemplo"; },
       "o resolvedor \"dns.exemplo\" não é um endereço IP"},
      {"resolvedor vazio", [](auto& c) { c.Resolvedor = ""; }, "o resolvedor \"\" não é um endereço IP"},
      {"resolvedor com espaço", [](auto& c) { c.Resolvedor = "10.64.0.1 "; },
       "o resolvedor \"10.64.0.1 \" não é um endereço IP"},
      {"resolvedor com prefixo", [](auto& c) { c.Resolvedor = "10.64.0.1/32"; },
       "o resolvedor \"10.64.0.1/32\" não é um endereço IP"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    auto c = conexaoBoa();
    caso.mudar(c);
    auto r = validarConexao(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), caso.erro);
  }
  // The prefix must be plain decimal without sign or leading zero, at most 32 for IPv4 and 128 for
  // IPv6; so /33, /129, /+8 and /08 all fail. An empty item fails too, whether first, last or
  // between two commas.
  for (const std::string endereco :
       {"", "10.64.0.2/", "10.64.0.2/33", "fd00::2/129", "10.64.0.2/+8", "10.64.0.2/0032", "10.64.0.2/032", "10.64.0.2/08", "fd00::2/064", "10.64.0.2,", ",10.64.0.2",
        "10.64.0.2/32 dev eth0", "-10.64.0.2", "vpn.exemplo", "10.64.0.2/32,,fd00::2"}) {
    SCOPED_TRACE(endereco);
    auto c = conexaoBoa();
    c.EnderecoInterno = endereco;
    auto r = validarConexao(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), "o endereço interno " + comum::citar(endereco) + " não é uma lista de endereços IP");
  }
}

TEST(Parametros, EndpointMalFormadoRecusadoComASuaPropriaMensagem) {
  // A missing port, an empty one, the values just outside 1 to 65535, and an IPv6 address without
  // the brackets that would separate it from its port.
  for (const std::string endpoint : {"10.9.8.7", "vpn.exemplo:", "vpn.exemplo:0", "vpn.exemplo:65536", "fd00::7:51820"}) {
    SCOPED_TRACE(endpoint);
    auto c = conexaoBoa();
    c.Endpoint = endpoint;
    auto r = validarConexao(c);
    ASSERT_FALSE(r.has_value());
    // Compared by error identity, not by text, so the wording may change without breaking this
    // test.
    EXPECT_TRUE(comum::eh(r.error(), comum::ErrFormatoDoEndpoint));
  }
}

// A WireGuard key is 32 bytes, which base64 writes as 43 digits and one "=". The refused values
// break that by length, by a digit outside the alphabet, or by padding: one ending in "==" holds
// only 31 bytes, and one with "A" in place of the "=" holds 33.
TEST(Parametros, ChaveDoServidorSoComoOWireGuardAEscreve) {
  const std::string boa = conexaoBoa().ChavePublicaServidor;
  for (const std::string& chave : std::vector<std::string>{"--help", "x PresharedKey = x", boa.substr(1), boa + "A",
                                  boa.substr(0, 43) + "A", "U2Vydmlkb3JEZVRlc3RlU2Vydmlkb3JEZVRlc3Rl*TI=",
                                  "U2Vydmlkb3JEZVRlc3RlU2Vydmlkb3JEZVRlc3RlMT==", std::string(44, '=')}) {
    SCOPED_TRACE(chave);
    auto c = conexaoBoa();
    c.ChavePublicaServidor = chave;
    auto r = validarConexao(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), "a chave pública do servidor " + comum::citar(chave) + " não é uma chave WireGuard");
  }
  auto c = conexaoBoa();
  c.ChavePublicaServidor = std::string(42, '+') + "w=";
  EXPECT_TRUE(validarConexao(c).has_value());
  // 43 digits carry 258 bits for a 256-bit key, leaving two spare bits in the last digit. "w" (48)
  // above has them at zero; "B" (1) here does not, and is accepted all the same.
  c.ChavePublicaServidor = "sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=";
  EXPECT_TRUE(validarConexao(c).has_value());
}

TEST(Parametros, EndpointSoComEnderecoOuNomeDNS) {
  const std::string rotulo63(63, 'a');
  // Three labels of 63, three dots and one label of 61 make 253, the longest name allowed. Adding
  // one "b" below gives 254 while the last label is still only 62 long, so the total length alone
  // is what gets refused; rotulo63 + "a" tests the 64-byte label separately.
  const std::string nome253 = rotulo63 + "." + rotulo63 + "." + rotulo63 + "." + std::string(61, 'b');
  ASSERT_EQ(nome253.size(), 253u);
  for (const std::string& endpoint :
       std::vector<std::string>{"-oProxyCommand=x:51820", "a b:51820", "vpn_1.exemplo:51820", "-vpn.exemplo:51820",
        "vpn..exemplo:51820", ".vpn:51820", rotulo63 + "a.exemplo:51820", nome253 + "b:51820",
        std::string(60000, 'a') + ":51820", "vpn.exemplo/x:51820", "[vpn.exemplo]:51820", "ç.exemplo:51820"}) {
    // Cut short because one of the endpoints is 60000 bytes long and would flood a failure report.
    SCOPED_TRACE(endpoint.substr(0, 80));
    EXPECT_TRUE(comum::eh(comum::LerEndpoint(endpoint).error(), comum::ErrFormatoDoEndpoint));
  }
  struct Caso {
    std::string endpoint, host;
  };
  // The host keeps its letter case and its final dot, loses the brackets, and becomes plain IPv4
  // when it was an IPv4-mapped address.
  for (const Caso& caso : std::initializer_list<Caso>{
           {"vpn.exemplo:51820", "vpn.exemplo"},
           {"br-3.Exemplo.com.:443", "br-3.Exemplo.com."},
           {nome253 + ":1", nome253},
           {"203.0.113.7:51820", "203.0.113.7"},
           {"[2001:DB8::7]:51820", "2001:DB8::7"},
           {"[::ffff:203.0.113.7]:51820", "203.0.113.7"},
       }) {
    SCOPED_TRACE(caso.endpoint.substr(0, 80));
    auto e = comum::LerEndpoint(caso.endpoint);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->host, caso.host);
  }
}

TEST(Parametros, NoMaximoOitoEnderecosInternos) {
  std::string lista = "10.64.0.1";
  for (int i = 2; i <= 8; ++i) lista += ",10.64.0." + std::to_string(i);
  auto c = conexaoBoa();
  c.EnderecoInterno = lista;
  EXPECT_TRUE(validarConexao(c).has_value());
  c.EnderecoInterno = lista + ",10.64.0.9";
  auto r = validarConexao(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "o endereço interno tem 9 endereços; o máximo é 8");
}

TEST(Parametros, EnderecoMapeadoSegueNaFormaIPv4) {
  auto c = conexaoBoa();
  // The prefix is already counted in IPv4 bits, so /32 stays /32 once the address is rewritten,
  // and an address given without a prefix gets none. The hexadecimal part of the mapped form may
  // be in either case.
  c.EnderecoInterno = "::ffff:10.64.0.2/32, ::FFFF:10.64.0.3,fd00::2/128";
  auto r = validarConexao(c);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  ASSERT_EQ(r->enderecoInterno.size(), 3u);
  EXPECT_EQ(r->enderecoInterno[0].texto, "10.64.0.2/32");
  EXPECT_EQ(r->enderecoInterno[1].texto, "10.64.0.3");
  EXPECT_EQ(r->enderecoInterno[2].texto, "fd00::2/128");
  // An IPv4-mapped address is IPv4: a prefix longer than 32 is refused.
  c.EnderecoInterno = "::ffff:10.64.0.2/128";
  EXPECT_FALSE(validarConexao(c).has_value());
}

// A refused value may be huge, and the message goes back to the client: it quotes the first 64
// bytes and then states the full size.
TEST(Parametros, RecusaCitaSoOInicioDeUmValorLongo) {
  auto c = conexaoBoa();
  c.Resolvedor = std::string(60000, '<');
  auto r = validarConexao(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "o resolvedor \"" + std::string(64, '<') + "\"… (60000 bytes) não é um endereço IP");
  c = conexaoBoa();
  c.EnderecoInterno = std::string(100000, '1');
  r = validarConexao(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(r.error().Texto().size(), 200u);
}

TEST(Parametros, ValoresLidosUmaVez) {
  auto c = conexaoBoa();
  c.Endpoint = "[2001:db8::7]:443";
  c.EnderecoInterno = "10.64.0.2/32, fd00::2/128";
  c.Resolvedor = "::ffff:10.64.0.1";
  auto r = validarConexao(c);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  // The connection is kept as it was received, next to the parsed values; comparing the encoded
  // forms covers all the encoded fields at once.
  EXPECT_EQ(comum::json::Codificar(r->recebida), comum::json::Codificar(c));
  EXPECT_EQ(r->endpoint, (comum::Endpoint{"2001:db8::7", 443}));
  ASSERT_EQ(r->enderecoInterno.size(), 2u);
  EXPECT_TRUE(r->enderecoInterno[1].endereco.V6());
  EXPECT_EQ(r->resolvedor, (comum::Endereco{comum::Familia::IPv4, "10.64.0.1"}));
}

TEST(Endpoint, LiteraisENomesDoArquivoHosts) {
  // Must come before the rewrite below, or it would save the test's own entries as the contents to
  // restore.
  ArquivoGuardado hosts("/etc/hosts");
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts",
                                       "127.0.0.1 localhost\n"
                                       "fd00::99 duplo.teste\n"
                                       "10.9.8.7 duplo.teste\n"
                                       "fd00::5 seis.teste\n"
                                       "fd00::6 seis.teste\n"
                                       "::ffff:10.1.2.3 mapeado.teste\n",
                                       0644));
  struct Caso {
    std::string endpoint, esperado;
  };
  for (const Caso& caso : std::initializer_list<Caso>{
           {"10.9.8.7:51820", "10.9.8.7"},
           {"[fd00::7]:51820", "fd00::7"},
           {"duplo.teste:51820", "10.9.8.7"},    // IPv6 listed first, IPv4 chosen
           {"seis.teste:51820", "fd00::5"},      // no IPv4: the first address
           {"mapeado.teste:51820", "10.1.2.3"},  // IPv4-mapped counts as IPv4
           {"nada.invalid:51820", "não consegui descobrir o endereço do servidor nada.invalid; confira a sua conexão"},
       }) {
    SCOPED_TRACE(caso.endpoint);
    auto endpoint = comum::LerEndpoint(caso.endpoint);
    ASSERT_TRUE(endpoint.has_value());
    auto r = resolverEndpoint(*endpoint);
    // The address and the error text share one expected column, so a lookup that fails where it
    // should succeed shows its message in the comparison.
    EXPECT_EQ(r ? r->texto : r.error().Texto(), caso.esperado);
  }
}
