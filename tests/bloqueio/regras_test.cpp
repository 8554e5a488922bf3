// The rules of one connection as they reach the kernel, seen through the seam.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apoio/apoio.hpp"
#include "bloqueio/bloqueio.hpp"
#include "bloqueio/interno.hpp"

namespace {

using bloqueio::Regras;

// Records each batch; answers as a kernel without any table would.
struct Gravador {
  std::vector<std::string> lotes;
  bloqueio::Nft Nft() {
    return [this](const std::string& lote) -> comum::Resultado<std::string> {
      lotes.push_back(lote);
      return std::string();
    };
  }
};

// The connection's values as the daemon reads them where they come in.
Regras preparar(std::string_view ip, std::string_view endpoint, std::string_view resolvedor) {
  auto r = bloqueio::Preparar(apoio::endereco(ip), apoio::endpoint(endpoint).porta, apoio::endereco(resolvedor), "wg-tg");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Texto());
  return r ? *r : Regras{};
}

// The whole transaction for an IPv4 server and resolver, byte for byte.
const std::string loteIPv4 = R"(add table inet tangerina
delete table inet tangerina
table inet tangerina {
	chain recusar {
		meta l4proto tcp reject with tcp reset
		reject with icmpx type admin-prohibited
	}
	chain saida {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
		oifname "wg-tg" ip daddr 203.0.113.7 udp dport 51820 goto recusar
		ip daddr 203.0.113.7 udp dport 51820 accept
		oifname "wg-tg" ip daddr 10.8.0.1 meta l4proto { tcp, udp } th dport 53 accept
		meta l4proto { tcp, udp } th dport 53 goto recusar
		oifname "wg-tg" accept
		meta l4proto { tcp, udp } th dport 853 goto recusar
		meta nfproto ipv4 udp sport 68 udp dport 67 accept
		meta nfproto ipv6 udp sport 546 udp dport 547 accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
		ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept
		ip6 daddr { fe80::/10, ff02::/16 } accept
		goto recusar
	}
	chain entrada {
		type filter hook input priority filter; policy drop;
		iifname "lo" accept
		ct state established,related accept
		iifname "wg-tg" accept
		ip saddr 203.0.113.7 udp sport 51820 accept
		meta nfproto ipv4 udp sport 67 udp dport 68 accept
		meta nfproto ipv6 udp sport 547 udp dport 546 accept
		icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
		ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } ip daddr { 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept
		ip6 saddr fe80::/10 ip6 daddr ff02::/16 accept
	}
	chain reencaminhar {
		type filter hook forward priority filter; policy drop;
		iifname "wg-tg" ct state established,related accept
		oifname "wg-tg" ip daddr 203.0.113.7 udp dport 51820 goto recusar
		oifname "wg-tg" ip daddr 10.8.0.1 meta l4proto { tcp, udp } th dport 53 accept
		meta l4proto { tcp, udp } th dport 53 goto recusar
		oifname "wg-tg" accept
		meta l4proto { tcp, udp } th dport 853 goto recusar
		ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept
		ip6 daddr { fe80::/10, ff02::/16 } accept
		goto recusar
	}
}
)";

TEST(Regras, LoteIPv4ExatoEmUmaTransacao) {
  Gravador g;
  ASSERT_TRUE(bloqueio::Aplicar(g.Nft(), preparar("203.0.113.7", "vpn-sp.exemplo.com.br:51820", "10.8.0.1")));
  ASSERT_EQ(g.lotes.size(), 1u);
  EXPECT_EQ(g.lotes[0], loteIPv4);
}

// Only the lines that carry the server and the resolver change with their families; the
// server's refusal into the tunnel and the resolver's line are in the outgoing and the
// forwarding chains alike.
TEST(Regras, FamiliasDoServidorEDoResolvedor) {
  struct Caso {
    const char* ip;
    const char* endpoint;
    const char* resolvedor;
    const char* saidaServidor;
    const char* dns;
    const char* entradaServidor;
  } casos[] = {
      {"203.0.113.7", "vpn.exemplo:51820", "10.8.0.1", "ip daddr 203.0.113.7 udp dport 51820",
       "ip daddr 10.8.0.1", "ip saddr 203.0.113.7 udp sport 51820"},
      {"2001:db8::7", "[2001:db8::7]:443", "10.8.0.1", "ip6 daddr 2001:db8::7 udp dport 443",
       "ip daddr 10.8.0.1", "ip6 saddr 2001:db8::7 udp sport 443"},
      {"203.0.113.7", "vpn.exemplo:51820", "fd00:8::1", "ip daddr 203.0.113.7 udp dport 51820",
       "ip6 daddr fd00:8::1", "ip saddr 203.0.113.7 udp sport 51820"},
      // Written back in canonical form, whatever form came in.
      {"2001:DB8:0:0::7", "vpn.exemplo:65535", "FD00:8:0::1", "ip6 daddr 2001:db8::7 udp dport 65535",
       "ip6 daddr fd00:8::1", "ip6 saddr 2001:db8::7 udp sport 65535"},
      // An IPv4-mapped address travels as IPv4, so its rule is an IPv4 rule.
      {"::ffff:203.0.113.7", "[::ffff:203.0.113.7]:1", "::ffff:10.8.0.1", "ip daddr 203.0.113.7 udp dport 1",
       "ip daddr 10.8.0.1", "ip saddr 203.0.113.7 udp sport 1"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ip + std::string(" / ") + c.resolvedor);
    Gravador g;
    ASSERT_TRUE(bloqueio::Aplicar(g.Nft(), preparar(c.ip, c.endpoint, c.resolvedor)));
    ASSERT_EQ(g.lotes.size(), 1u);
    std::string esperado = loteIPv4;
    auto trocar = [&](const std::string& de, const std::string& para, int vezes = 1) {
      std::size_t pos = 0;
      for (int i = 0; i < vezes; ++i) {
        pos = esperado.find(de, pos);
        ASSERT_NE(pos, std::string::npos) << de;
        esperado.replace(pos, de.size(), para);
        pos += para.size();
      }
      EXPECT_EQ(esperado.find(de, pos), std::string::npos) << de;
    };
    trocar("ip daddr 203.0.113.7 udp dport 51820", c.saidaServidor, 3);
    trocar("\"wg-tg\" ip daddr 10.8.0.1", std::string("\"wg-tg\" ") + c.dns, 2);
    trocar("ip saddr 203.0.113.7 udp sport 51820", c.entradaServidor);
    EXPECT_EQ(g.lotes[0], esperado);
  }
}

// Addresses and ports arrive typed; the interface's name is the one text that goes into a rule
// as it is.
TEST(Regras, NomeDeInterfaceQueONftLeriaDiferenteNaoChegaAoKernel) {
  for (const char* interface : {"", "wg\" accept", "uma-interface-longa", "wg tg", "wg;tg"}) {
    SCOPED_TRACE(interface);
    auto r = bloqueio::Preparar(apoio::endereco("203.0.113.7"), 1, apoio::endereco("10.8.0.1"), interface);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), comum::citar(interface) + " não é um nome de interface");
  }
}

TEST(Regras, RemocaoEConsulta) {
  EXPECT_EQ(bloqueio::LoteDeRemocao(), "add table inet tangerina\ndelete table inet tangerina\n");
  // Only our own name counts, not a table whose name merely contains it.
  for (const auto& [listagem, ativo] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"table inet filter\n", false},
           {"table inet tangerina-velha\ntable inet filtro\n", false},
           {"table inet filter\ntable inet tangerina\n", true},
       }) {
    bloqueio::Nft nft = [&](const std::string& lote) -> comum::Resultado<std::string> {
      EXPECT_EQ(lote, "list tables inet\n");
      return listagem;
    };
    auto r = bloqueio::Ativo(nft);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ativo) << listagem;
  }
}

TEST(Regras, ServidorLidoDeVoltaDaTabela) {
  // What the kernel lists is what was applied; both families read back in canonical form.
  for (const auto& [ip, canonico] : {std::pair{"203.0.113.7", "203.0.113.7"}, std::pair{"2001:DB8:0::7", "2001:db8::7"}}) {
    auto lido = bloqueio::LerServidorDaListagem(bloqueio::Lote(preparar(ip, "vpn.exemplo:51820", "10.8.0.1")));
    ASSERT_TRUE(lido.has_value()) << ip;
    EXPECT_EQ(lido->endereco.texto, canonico);
    EXPECT_EQ(lido->porta, 51820);
  }
  // Only the outgoing rule of that exact shape counts; a mangled one is not trusted.
  for (const char* listagem : {"", "table inet tangerina {\n}\n",
                               "\t\tip saddr 203.0.113.7 udp sport 51820 accept\n",
                               "\t\tip daddr 203.0.113.7 udp dport 0 accept\n",
                               "\t\tip daddr 203.0.113.7 udp dport 70000 accept\n",
                               "\t\tip daddr 203.0.113.7 udp dport 5x accept\n",
                               "\t\tip daddr vpn.exemplo udp dport 51820 accept\n",
                               "\t\tip daddr 203.0.113.7 udp dport 51820 drop\n",
                               // The refusal into the tunnel names the server too, but lets nothing through.
                               "\t\toifname \"wg-tg\" ip daddr 203.0.113.7 udp dport 51820 goto recusar\n"}) {
    EXPECT_FALSE(bloqueio::LerServidorDaListagem(listagem).has_value()) << listagem;
  }
  // Without our table nothing is listed, and nothing is asked of it.
  std::vector<std::string> pedidos;
  bloqueio::Nft semTabela = [&](const std::string& lote) -> comum::Resultado<std::string> {
    pedidos.push_back(lote);
    return std::string("table inet filtro\n");
  };
  auto r = bloqueio::ServidorNaTabela(semTabela);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(pedidos, std::vector<std::string>{"list tables inet\n"});
}

TEST(Regras, RecusaDoKernelDizQualRegra) {
  struct Caso {
    const char* mensagens;
    const char* texto;
    bool semNftables;
  } casos[] = {
      {"Error: Could not process rule: Operation not permitted\nadd table inet tangerina\n^^^^^^^^^^^^^^^^^^^^^^^^^\n",
       "o kernel recusou a regra \"add table inet tangerina\": Operation not permitted", false},
      {"Error: Could not process rule: No such file or directory\n"
       "\t\tct state established,related accept\n\t\t^^^^^^^^\n",
       "o kernel recusou a regra \"ct state established,related accept\": No such file or directory", false},
      {"Error: Could not process rule: Operation not supported\nadd table inet tangerina\n^^^^^^^^^\n",
       "este kernel não tem suporte a nftables, e sem ele não há como impedir que o tráfego vaze por fora do túnel "
       "(Operation not supported)",
       true},
      {"<cmdline>:3:1-5: Error: syntax error, unexpected junk\njunk\n^^^^\n",
       "o kernel recusou a regra \"junk\": syntax error, unexpected junk", false},
      {"Error: cannot get generation\n^^^\n", "o nftables recusou as regras: cannot get generation", false},
      {"", "o nftables recusou as regras: sem explicação", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mensagens);
    const comum::Erro e = bloqueio::ExplicarRecusa(c.mensagens);
    EXPECT_EQ(e.Texto(), c.texto);
    EXPECT_EQ(comum::eh(e, bloqueio::ErrSemNftables), c.semNftables);
  }
}

}  // namespace
