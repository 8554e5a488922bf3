// The blocked policy as it reaches the kernel, and the early-boot file made from it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apoio/apoio.hpp"
#include "bloqueio/bloqueio.hpp"
#include "comum/caminhos.hpp"

namespace {

using bloqueio::Bloqueado;

// The whole transaction with two service addresses of each family and one resolver of each,
// byte for byte.
const std::string loteCompleto = R"(add table inet tangerina
delete table inet tangerina
table inet tangerina {
	chain recusar {
		meta l4proto tcp reject with tcp reset
		reject with icmpx type admin-prohibited
	}
	chain saida {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
		ip daddr { 203.0.113.10, 203.0.113.11 } tcp dport 443 accept
		ip6 daddr { 2001:db8::10, 2001:db8::11 } tcp dport 443 accept
		meta mark 0x74616e67 ip daddr { 192.168.1.1 } meta l4proto { tcp, udp } th dport 53 accept
		meta mark 0x74616e67 ip6 daddr { fe80::1 } meta l4proto { tcp, udp } th dport 53 accept
		meta l4proto { tcp, udp } th dport 53 goto recusar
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
		meta nfproto ipv4 udp sport 67 udp dport 68 accept
		meta nfproto ipv6 udp sport 547 udp dport 546 accept
		icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
		ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } ip daddr { 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept
		ip6 saddr fe80::/10 ip6 daddr ff02::/16 accept
	}
	chain reencaminhar {
		type filter hook forward priority filter; policy drop;
		meta l4proto { tcp, udp } th dport 53 goto recusar
		meta l4proto { tcp, udp } th dport 853 goto recusar
		ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept
		ip6 daddr { fe80::/10, ff02::/16 } accept
		goto recusar
	}
}
)";

std::vector<comum::Endereco> enderecos(std::initializer_list<const char*> textos) {
  std::vector<comum::Endereco> v;
  for (const char* t : textos) v.push_back(apoio::endereco(t));
  return v;
}

TEST(Bloqueado, LoteExatoEmUmaTransacao) {
  // Given in mixed order and in a non-canonical form: each family gets its own rule, and the
  // addresses are written as the kernel would write them back.
  const Bloqueado b{enderecos({"2001:DB8::10", "203.0.113.10", "2001:db8:0::11", "::ffff:203.0.113.11"}), 443,
                    enderecos({"192.168.1.1", "FE80::1"})};
  std::vector<std::string> lotes;
  bloqueio::Nft nft = [&](const std::string& lote) -> comum::Resultado<std::string> {
    lotes.push_back(lote);
    return std::string();
  };
  ASSERT_TRUE(bloqueio::Bloquear(nft, b));
  ASSERT_EQ(lotes.size(), 1u);
  EXPECT_EQ(lotes[0], loteCompleto);
}

// What is missing leaves its rules out, never an empty set (which nft refuses), and the rest of
// the policy stays as it is.
TEST(Bloqueado, SemServicoOuSemResolvedorDeUmaFamilia) {
  const auto semLinhasCom = [](std::string lote, const std::vector<std::string>& trechos) {
    std::string resto;
    for (std::string_view linha : comum::Linhas(lote)) {
      bool tirar = false;
      for (const auto& t : trechos) tirar = tirar || linha.find(t) != std::string_view::npos;
      if (!tirar) resto += std::string(linha) + "\n";
    }
    return resto;
  };
  struct Caso {
    Bloqueado bloqueado;
    std::vector<std::string> ausentes;
  } casos[] = {
      {{enderecos({"203.0.113.10", "203.0.113.11"}), 443, enderecos({"192.168.1.1"})},
       {"ip6 daddr { 2001:db8::10", "ip6 daddr { fe80::1 }"}},
      {{enderecos({"2001:db8::10", "2001:db8::11"}), 443, enderecos({"fe80::1"})},
       {"ip daddr { 203.0.113.10", "ip daddr { 192.168.1.1 }"}},
      {{{}, 443, {}}, {"tcp dport 443", "meta mark"}},
  };
  for (const auto& c : casos) {
    const std::string lote = bloqueio::LoteBloqueado(c.bloqueado);
    EXPECT_EQ(lote, semLinhasCom(loteCompleto, c.ausentes));
    EXPECT_EQ(lote.find("{  }"), std::string::npos);
  }
  // The service's port is the one asked for.
  const std::string outraPorta = bloqueio::LoteBloqueado({enderecos({"203.0.113.10"}), 8443, {}});
  EXPECT_NE(outraPorta.find("\t\tip daddr { 203.0.113.10 } tcp dport 8443 accept\n"), std::string::npos) << outraPorta;
}

// The early-boot file is the batch itself behind nft comments, so `nft -f` at boot sets the
// very rules the daemon sets.
TEST(Bloqueado, ArquivoDoBootEhOMesmoLote) {
  const Bloqueado b{enderecos({"203.0.113.10"}), 443, enderecos({"192.168.1.1"})};
  const std::string arquivo = bloqueio::ArquivoDeBoot(b);
  std::string semComentarios;
  for (std::string_view linha : comum::Linhas(arquivo)) {
    if (!linha.starts_with("#")) semComentarios += std::string(linha) + "\n";
  }
  EXPECT_EQ(semComentarios, bloqueio::LoteBloqueado(b));
  EXPECT_NE(semComentarios, arquivo);
}

// The unit that loads the file and the daemon that writes it name the same place.
TEST(Bloqueado, UnidadeDoBootLeOArquivoQueODaemonEscreve) {
  std::ifstream unidade(TANGERINA_SOURCE_DIR "/empacotamento/tangerina-bloqueio-no-boot.service");
  ASSERT_TRUE(unidade) << "unidade do boot não encontrada";
  std::stringstream texto;
  texto << unidade.rdbuf();
  const std::string caminho = comum::Caminhos{}.BloqueioNoBoot();
  EXPECT_NE(texto.str().find("ConditionPathExists=" + caminho + "\n"), std::string::npos) << texto.str();
  EXPECT_NE(texto.str().find("ExecStart=-/usr/sbin/nft -f " + caminho + "\n"), std::string::npos) << texto.str();
}

}  // namespace
