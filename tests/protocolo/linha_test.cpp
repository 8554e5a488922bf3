// The line framing: the size limit, lines ended by the end of the stream, read errors.

#include <gtest/gtest.h>

#include <string>

#include "apoio/memoria.hpp"
#include "protocolo/interno.hpp"

using namespace protocolo;
using apoio::EscritorDeMemoria;
using apoio::FonteDeMemoria;

namespace {

// A line of `total` bytes, line feed included.
std::string linhaDe(std::size_t total) {
  return std::string(total - 1, 'a') + "\n";
}

}  // namespace

TEST(Linha, LimiteExatoEUmByteAlem) {
  struct Caso {
    std::size_t pedaco;  // how the source hands the bytes out: all at once, or a few at a time
  };
  for (std::size_t pedaco : {std::size_t(1) << 20, std::size_t(4096), std::size_t(7)}) {
    SCOPED_TRACE(pedaco);
    FonteDeMemoria cabe(linhaDe(65536) + "resto", pedaco);
    LeitorBufferizado l1(cabe);
    auto r = lerLinhaLimitada(l1);
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(r->size(), 65536u);
    EXPECT_EQ(r->back(), '\n');

    FonteDeMemoria passa(linhaDe(65537), pedaco);
    LeitorBufferizado l2(passa);
    auto e = lerLinhaLimitada(l2);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Texto(), "mensagem grande demais (65537 bytes)");
  }
}

TEST(Linha, LinhaSemFimParaDeJuntarLogoAposOLimite) {
  // A peer that never sends a line feed: the reader stops one byte past the limit instead of
  // holding everything, and reports what it read.
  FonteDeMemoria infinita(std::string(1 << 20, 'x'), 1000);
  LeitorBufferizado leitor(infinita, 4096);
  auto e = lerLinhaLimitada(leitor);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Texto(), "mensagem grande demais (65537 bytes)");
  EXPECT_LT(infinita.Lidos(), 65537u + 4096u);

  // A too-long line that ends with the end of the stream is still too long.
  FonteDeMemoria semFim(std::string(70000, 'y'), 70000);
  LeitorBufferizado l2(semFim);
  auto e2 = lerLinhaLimitada(l2);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Texto(), "mensagem grande demais (65537 bytes)");
}

TEST(Linha, FimDoFluxoEErrosDeLeitura) {
  const comum::Erro erroDeLeitura{"conexão caiu"};
  // Bytes ended by an error instead of a line feed are a line; an error before any byte is
  // that error itself.
  FonteDeMemoria semLf("{\"a\":1}", 3, erroDeLeitura);
  LeitorBufferizado l1(semLf);
  auto r = lerLinhaLimitada(l1);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(*r, "{\"a\":1}");
  auto depois = lerLinhaLimitada(l1);
  ASSERT_FALSE(depois);
  EXPECT_TRUE(comum::eh(depois.error(), erroDeLeitura));

  FonteDeMemoria vazia("");
  LeitorBufferizado l2(vazia);
  auto e = lerLinhaLimitada(l2);
  ASSERT_FALSE(e);
  EXPECT_TRUE(comum::eh(e.error(), ErrFimDoFluxo));
  EXPECT_EQ(e.error().Texto(), "EOF");

  // Two lines in one read: each call takes exactly one.
  FonteDeMemoria duas("um\ndois\n");
  LeitorBufferizado l3(duas);
  EXPECT_EQ(lerLinhaLimitada(l3).value(), "um\n");
  EXPECT_EQ(lerLinhaLimitada(l3).value(), "dois\n");
}
