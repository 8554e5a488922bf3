/*
 * Pins down the RFC 3339 reader and writer by passing text through LerRfc3339 and EscreverRfc3339.
 * Accepted input must come back in one normal form, and malformed or impossible times must be
 * refused. A second test covers the zero instant and the difference between equal moments and
 * equal values.
 */
#include <gtest/gtest.h>

#include "comum/tempo.hpp"

namespace {

TEST(Rfc3339, LidoEEscritoDeVoltaNormalizadoOuRecusado) {
  struct Caso {
    std::string entrada;
    std::string saida;  // empty: refused
  };
  // Normalising drops trailing zeros of the fraction, so `.500` becomes `.5` and `.000`
  // disappears; a tenth digit is not kept. February 29 passes in 2024 but not in 2025, and second
  // 60 is refused.
  const std::vector<Caso> casos = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04t05:06:07z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07+00:00", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07-03:00", "2026-03-04T05:06:07-03:00"},
      {"2026-03-04T05:06:07+05:45", "2026-03-04T05:06:07+05:45"},
      {"2026-03-04T05:06:07.500Z", "2026-03-04T05:06:07.5Z"},
      {"2026-03-04T05:06:07.000Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.123456789-01:30", "2026-03-04T05:06:07.123456789-01:30"},
      {"2026-03-04T05:06:07.1234567891Z", "2026-03-04T05:06:07.123456789Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"", ""},
      {"2026-03-04", ""},
      {"2026-03-04T05:06:07", ""},
      {"2026-03-04 05:06:07Z", ""},
      {"2026-3-04T05:06:07Z", ""},
      {"2025-02-29T00:00:00Z", ""},
      {"2026-13-01T00:00:00Z", ""},
      {"2026-01-01T24:00:00Z", ""},
      {"2026-01-01T00:60:00Z", ""},
      {"2026-01-01T00:00:60Z", ""},
      {"2026-01-01T00:00:00.Z", ""},
      {"2026-01-01T00:00:00+0300", ""},
      {"2026-01-01T00:00:00+24:00", ""},
      {"2026-01-01T00:00:00Z ", ""},
      {"+2026-01-01T00:00:00Z", ""},
  };
  for (const auto& c : casos) {
    auto r = comum::LerRfc3339(c.entrada);
    if (c.saida.empty()) {
      EXPECT_FALSE(r) << c.entrada;
    } else {
      ASSERT_TRUE(r) << c.entrada << ": " << r.error().Texto();
      EXPECT_EQ(comum::EscreverRfc3339(*r), c.saida);
    }
  }
}

TEST(Rfc3339, ZeroEscritoComoAno1EFusoGuardadoSemMudarOMomentoUtc) {
  EXPECT_TRUE(comum::Instante{}.Zero());
  EXPECT_EQ(comum::EscreverRfc3339({}), "0001-01-01T00:00:00Z");
  auto a = comum::LerRfc3339("2026-03-04T02:06:07-03:00");
  auto b = comum::LerRfc3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(a && b);
  // 02:06:07 at -03:00 is 05:06:07 in UTC, so both name one moment, yet equality also compares the
  // offset. Use EmUtc to compare moments.
  EXPECT_NE(*a, *b) << "the offset is kept";
  EXPECT_EQ(a->EmUtc(), b->EmUtc());
}

}  // namespace
