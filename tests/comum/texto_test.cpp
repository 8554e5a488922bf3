/*
 * Pins down the text helpers on plain ASCII, accented text and broken UTF-8. They fall into two
 * groups: those that make text printable by escaping, and those that compare, measure, trim or
 * split it. Invalid bytes are never an error here: they are escaped, counted or kept.
 */
#include <gtest/gtest.h>

#include "comum/comum.hpp"

TEST(Texto, Citar) {
  struct Caso {
    std::string entrada, esperado;
  };
  const Caso casos[] = {
      {"Status", "\"Status\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"linha\nnova\t\r", "\"linha\\nnova\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"ação São Paulo", "\"ação São Paulo\""},
      {"\u00ad\u00a0", "\"\\u00ad\\u00a0\""},
      {"\xff", "\"\\xff\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"", "\"\""},
  };
  for (const auto& c : casos) EXPECT_EQ(comum::citar(c.entrada), c.esperado) << c.entrada;
}

TEST(Texto, CaixaELarguraPorCodePoint) {
  EXPECT_EQ(comum::Minusculas("SÃO PAULO Ünïcode"), "são paulo ünïcode");
  // Needs case folding, not lower-casing: "Σ" lowers to "σ", which differs from the final "ς", but
  // both fold to "σ".
  EXPECT_TRUE(comum::IguaisSemCaixa("MÁQUINA-Σ", "máquina-ς"));
  EXPECT_TRUE(comum::IguaisSemCaixa("\u212a", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(comum::IguaisSemCaixa("maquina", "máquina"));
  EXPECT_EQ(comum::ContarCaracteres("São Paulo"), 9u);
  // A broken byte counts as one character.
  EXPECT_EQ(comum::ContarCaracteres("a\xff"), 2u);
}

TEST(Texto, Aparar) {
  EXPECT_EQ(comum::Aparar("  \t abc de \r\n"), "abc de");
  EXPECT_EQ(comum::Aparar(" \n "), "");
  EXPECT_EQ(comum::Aparar("\u00a0ana@exemplo.com\u2003\u00a0"), "ana@exemplo.com");
  EXPECT_EQ(comum::Aparar("\u3000são\u0085"), "são");
  EXPECT_EQ(comum::Aparar("x\xff "), "x\xff");  // a broken byte is kept, not taken for a blank
  EXPECT_EQ(comum::Aparar("\u00adx"), "\u00adx");  // a soft hyphen is not white space
}

TEST(Texto, Palavras) {
  // Runs of blanks separate once, and those at the ends give no empty words.
  EXPECT_EQ(comum::Palavras("  default via 192.168.0.1\tdev  wlp2s0 \n"),
            (std::vector<std::string_view>{"default", "via", "192.168.0.1", "dev", "wlp2s0"}));
  EXPECT_TRUE(comum::Palavras(" \t ").empty());
  EXPECT_EQ(comum::Palavras("um"), (std::vector<std::string_view>{"um"}));
}

TEST(Texto, Linhas) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(comum::Linhas("a\nb c\n"), (V{"a", "b c"}));
  EXPECT_EQ(comum::Linhas("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_TRUE(comum::Linhas("").empty());
  // A line feed ends a line, so this is one empty line, while empty text has none.
  EXPECT_EQ(comum::Linhas("\n"), (V{""}));
}

TEST(Visivel, EscapaSoOQueOTerminalObedeceria) {
  // Unlike `citar`, quotes and backslashes pass through unchanged.
  EXPECT_EQ(comum::Visivel("São \"Paulo\" \\ 1 <&>"), "São \"Paulo\" \\ 1 <&>");
  EXPECT_EQ(comum::Visivel("a\x1b[2J\a\r\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6\xff"),
            "a\\x1b[2J\\a\\r\\x7f\\u009b\\u202e\\u2066\\xff");
  // Only the line feed survives; the carriage return before it is still escaped.
  EXPECT_EQ(comum::VisivelPorLinha("um\x1b\ndois\r\n"), "um\\x1b\ndois\\r\n");
}

TEST(CitarInicio, ValorCurtoComoCitarLongoSoOComeco) {
  EXPECT_EQ(comum::citarInicio("a\"b"), comum::citar("a\"b"));
  EXPECT_EQ(comum::citarInicio(std::string(64, 'x')), comum::citar(std::string(64, 'x')));
  // The cut comes after 64 bytes, and the note gives the full size, here 65.
  EXPECT_EQ(comum::citarInicio(std::string(65, 'x')), comum::citar(std::string(64, 'x')) + "… (65 bytes)");
  // Never cut inside a character: "ã" is two bytes, the 64th and 65th.
  EXPECT_EQ(comum::citarInicio(std::string(63, 'x') + "ãy"), comum::citar(std::string(63, 'x')) + "… (66 bytes)");
}
