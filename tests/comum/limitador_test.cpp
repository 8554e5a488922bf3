// The limiter every protection of the watch shares: a window of repairs and a doubling pause,
// told as moments rather than slept.

#include <gtest/gtest.h>

#include <string>

#include "comum/limitador.hpp"
#include "comum/segredo.hpp"

namespace {

using namespace std::chrono_literals;
using comum::Limitador;

TEST(Limitador, JanelaCheiaEsperaAMaisAntigaSair) {
  Limitador l({.Vezes = 3, .Janela = 10s, .PausaInicial = 1s, .PausaMaxima = 8s});
  const Limitador::Instante t0{};
  EXPECT_TRUE(l.Pode(t0 + 1h));
  EXPECT_FALSE(l.Proxima(t0 + 1h).has_value());
  for (std::chrono::seconds s : {std::chrono::seconds(1h), 1h + 2s, 1h + 4s}) {
    ASSERT_TRUE(l.Pode(t0 + s));
    l.Feito(t0 + s);
  }
  EXPECT_FALSE(l.Pode(t0 + 1h + 5s));
  EXPECT_EQ(l.Contadas(), 3u);
  // The first of the three leaves the window ten seconds after it was made.
  EXPECT_EQ(l.Proxima(t0 + 1h + 5s), t0 + 1h + 10s);
  EXPECT_FALSE(l.Pode(t0 + 1h + 10s - 1ms));
  EXPECT_TRUE(l.Pode(t0 + 1h + 10s));
  EXPECT_EQ(l.Contadas(), 2u);
}

TEST(Limitador, PausaDobraAteOMaximoEVoltaAoComecoDepoisDeUmSucesso) {
  Limitador l({.Vezes = SIZE_MAX, .Janela = 0s, .PausaInicial = 1s, .PausaMaxima = 60s});
  const Limitador::Instante t{std::chrono::hours(1)};
  std::vector<long> pausas;
  for (int i = 0; i < 8; ++i) {
    l.Adiar(t);
    pausas.push_back(std::chrono::duration_cast<std::chrono::seconds>(l.Pausa()).count());
  }
  EXPECT_EQ(pausas, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_FALSE(l.Pode(t + 59s));
  EXPECT_EQ(l.Proxima(t), t + 60s);
  EXPECT_TRUE(l.Pode(t + 60s));
  l.Feito(t + 60s);
  EXPECT_EQ(l.Pausa(), 0s);
  // No window: repairs are not counted.
  EXPECT_EQ(l.Contadas(), 0u);
  l.Adiar(t + 61s);
  EXPECT_EQ(l.Pausa(), 1s);
}

TEST(Segredo, SoSeMoveESaiLimpoDeOndeEstava) {
  std::string texto = "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  comum::Segredo a(std::move(texto));
  EXPECT_TRUE(texto.empty());
  EXPECT_EQ(a.Ver(), "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  comum::Segredo b(std::move(a));
  EXPECT_TRUE(a.Vazio());
  EXPECT_EQ(b.Ver(), "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  comum::Segredo c;
  c = std::move(b);
  EXPECT_TRUE(b.Vazio());
  EXPECT_EQ(c.Ver(), "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  static_assert(!std::is_copy_constructible_v<comum::Segredo>);
  static_assert(!std::is_copy_assignable_v<comum::Segredo>);

  // The bytes themselves are overwritten, not only forgotten: a short text lives inside the
  // string object, where a freed heap block would not show it.
  std::string curto = "chave-curta";
  const char* onde = curto.data();
  comum::Apagar(curto);
  EXPECT_TRUE(curto.empty());
  EXPECT_EQ(std::string(onde, 11), std::string(11, '\0'));
}

}  // namespace
