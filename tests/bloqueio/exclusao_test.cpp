// The exclusion's rules in each policy: exactly these lines, in these places, and nothing else
// of the policy changed by them; the early-boot file never names the cgroup.

#include <gtest/gtest.h>

#include <string>

#include "apoio/apoio.hpp"
#include "bloqueio/bloqueio.hpp"

namespace {

const bloqueio::Exclusao exclusao{"tangerina.slice/tangerina-fora.slice", 2};

const std::string saidaMarcada = "\t\tmeta mark 0x666f7261 oifname != \"wg-tg\" accept\n";
const std::string cadeias = R"(	chain fora {
		type route hook output priority mangle; policy accept;
		meta l4proto { tcp, udp } th dport { 53, 853 } return
		ip daddr { 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24, 239.255.255.250, 255.255.255.255 } return
		ip6 daddr { ::1, fe80::/10, ff02::/16 } return
		socket cgroupv2 level 2 "tangerina.slice/tangerina-fora.slice" meta mark set 0x666f7261
	}
	chain fora-origem {
		type nat hook postrouting priority srcnat; policy accept;
		meta mark 0x666f7261 oifname != "wg-tg" masquerade
	}
)";

// `texto` without the one occurrence of `trecho`, which must be there once, right before `depois`.
std::string semOTrecho(const std::string& texto, const std::string& trecho, const std::string& depois) {
  const auto pos = texto.find(trecho);
  EXPECT_NE(pos, std::string::npos) << texto;
  if (pos == std::string::npos) return texto;
  EXPECT_EQ(texto.find(trecho, pos + 1), std::string::npos) << texto;
  EXPECT_EQ(texto.compare(pos + trecho.size(), depois.size(), depois), 0) << texto;
  return texto.substr(0, pos) + texto.substr(pos + trecho.size());
}

TEST(Exclusao, NaPoliticaDoTunelMarcaRoteiaEMascara) {
  for (const char* servidor : {"203.0.113.7", "2001:db8::7"}) {
    auto regras = bloqueio::Preparar(apoio::endereco(servidor), 51820, apoio::endereco("10.8.0.1"), "wg-tg");
    ASSERT_TRUE(regras);
    const std::string sem = bloqueio::Lote(*regras);
    regras->exclusao = exclusao;
    const std::string com = bloqueio::Lote(*regras);
    // Marked packets leave by any link but the tunnel's, after DNS was refused anywhere else
    // and before the tunnel's own rule; the route and nat chains close the table.
    std::string resto = semOTrecho(com, saidaMarcada, "\t\toifname \"wg-tg\" accept\n");
    resto = semOTrecho(resto, cadeias, "}\n");
    EXPECT_EQ(resto, sem) << servidor;
    EXPECT_LT(com.find("th dport 53 goto recusar"), com.find(saidaMarcada));
  }
}

TEST(Exclusao, NoBloqueioOCgroupSaiDNSInclusoEOArquivoDoBootNaoONomeia) {
  bloqueio::Bloqueado b{{apoio::endereco("203.0.113.10")}, 443, {apoio::endereco("192.168.1.1")}};
  const std::string sem = bloqueio::LoteBloqueado(b);
  const std::string arquivoSem = bloqueio::ArquivoDeBoot(b);
  b.exclusao = exclusao;
  const std::string com = bloqueio::LoteBloqueado(b);
  // Right after loopback: ahead of the refusal of DNS, as there is no tunnel to keep it in.
  EXPECT_EQ(semOTrecho(com, "\t\tsocket cgroupv2 level 2 \"tangerina.slice/tangerina-fora.slice\" accept\n",
                       "\t\tip daddr { 203.0.113.10 } tcp dport 443 accept\n"),
            sem);
  EXPECT_EQ(com.find("chain fora"), std::string::npos);
  // At boot the cgroup does not exist yet: nft would refuse the whole file.
  EXPECT_EQ(bloqueio::ArquivoDeBoot(b), arquivoSem);
}

}  // namespace
