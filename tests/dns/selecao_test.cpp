// What needs no file: the applier chosen for each mode, the header line, the applied file's
// text, the resolvconf record.

#include <gtest/gtest.h>

#include "dns/interno.hpp"

namespace {

// Stands in for the Executor where choosing an applier must run no program; the empty result only
// satisfies the signature.
comum::Execucao nuncaChamado(std::string_view, const std::string& programa, const std::vector<std::string>&) {
  ADD_FAILURE() << "nada deveria rodar: " << programa;
  return {};
}

TEST(Para, EscolheOAplicadorDeCadaModoConhecido) {
  for (auto modo : {sistema::ModoResolved, sistema::ModoResolvconf, sistema::ModoArquivo}) {
    auto aplicador = dns::Para(modo, nuncaChamado, {});
    ASSERT_TRUE(aplicador) << sistema::Texto(modo);
    EXPECT_TRUE((*aplicador)->Modo() == modo) << sistema::Texto(modo);
  }
  // Modo() alone could be right on the wrong class, so the concrete type is checked too. The
  // temporary returned by Para lives until the end of the full expression, which keeps the pointer
  // valid during the cast.
  EXPECT_NE(dynamic_cast<dns::resolved*>(dns::Para(sistema::ModoResolved, nuncaChamado, {})->get()), nullptr);
  EXPECT_NE(dynamic_cast<dns::resolvconf*>(dns::Para(sistema::ModoResolvconf, nuncaChamado, {})->get()), nullptr);
  EXPECT_NE(dynamic_cast<dns::arquivo*>(dns::Para(sistema::ModoArquivo, nuncaChamado, {})->get()), nullptr);
}

TEST(Para, RecusaOQueNaoReconheceSemEmbrulhar) {
  auto aplicador = dns::Para(sistema::ModoDesconhecido, nuncaChamado, {});
  ASSERT_FALSE(aplicador);
  // The refusal is the sentinel itself, not an error wrapped around it, so its text comes with no
  // prefix.
  EXPECT_TRUE(aplicador.error().MesmaIdentidade(dns::ErrModoNaoReconhecido));
  EXPECT_EQ(dns::ErrModoNaoReconhecido.Texto(),
            "não reconheci como esta máquina resolve DNS; o Tangerina não vai conectar para não deixar suas "
            "consultas fora do túnel");
}

TEST(Cabecalho, ReconheceOPrefixoEAparaOAlvo) {
  // The 35 characters include the blank after "para"; a header without it is not recognised.
  EXPECT_EQ(dns::PrefixoDoCabecalho.size(), 35u);
  struct Caso {
    std::string linha;
    std::optional<std::string> alvo;
  };
  // The prefix must start the line and match in case. Blanks around the target are dropped, and a
  // prefix with nothing after it gives an empty target, which is different from nullopt, meaning
  // no header at all.
  const Caso casos[] = {
      {"# tangerina: isto era um link para ../run/systemd/resolve/stub-resolv.conf",
       "../run/systemd/resolve/stub-resolv.conf"},
      {"# tangerina: isto era um link para /run/x  \t\r", "/run/x"},
      {"# tangerina: isto era um link para   /run/y", "/run/y"},
      {"# tangerina: isto era um link para ", ""},
      {"# tangerina: isto era um link para", std::nullopt},  // without the final blank
      {"# Tangerina: isto era um link para /run/x", std::nullopt},
      {" # tangerina: isto era um link para /run/x", std::nullopt},
      {"nameserver 192.168.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(dns::alvoDoCabecalho(c.linha), c.alvo) << comum::citar(c.linha);
}

TEST(ConteudoAplicado, NomeiaOBackupNoLugarDeSempre) {
  // Default paths are used so that the expected text can name the real backup location in full.
  EXPECT_EQ(dns::conteudoAplicado(comum::Caminhos{}, "10.8.0.1"),
            "# escrito pelo Tangerina enquanto a VPN está ligada\n"
            "# o arquivo anterior está em /etc/tangerina/resolv.conf.antes-do-tangerina\n"
            "nameserver 10.8.0.1\n");
}

TEST(NomeResolvconf, PrefixaTun) {
  EXPECT_EQ(dns::nomeResolvconf("wg-tg"), "tun.wg-tg");
  EXPECT_EQ(dns::nomeResolvconf("x"), "tun.x");
}

}  // namespace
