// What the tray shows and which changes it notifies, from the stream's lines.

#include "quadro.hpp"

#include <gtest/gtest.h>

namespace {

// A line that does not parse fails the test but yields an empty event, so the remaining rows still
// run and report.
protocolo::Evento linha(const std::string& json) {
  auto e = protocolo::EventoDaLinha(json);
  EXPECT_TRUE(e) << json;
  return e.value_or(protocolo::Evento{});
}

}  // namespace

// Feeds one stream of events to a single `Acompanhamento` and checks, after each, the notification
// returned and the icon then shown.
TEST(Quadro, SoAsMudancasQuePedemOUsuarioViramAviso) {
  struct Caso {
    std::string linha;
    std::string titulo;  // empty: no notification
    std::string icone;
  };
  // The rows are one story and their order matters, since what a row should give depends on those
  // before it. Numbers 16 and 20 carry the same event, but 16 comes after the trouble of 8, 9 and
  // 12 and says the connection is back, while 20 follows a plain disconnect and connect and says
  // nothing. Likewise 13 keeps the blocked icon set by 12, and 14 shows the connecting icon
  // although the block is lifted only in 15.
  const std::vector<Caso> casos{
      // The whole state says what is, even a problem: no notification for it.
      {R"({"numero":4,"evento":"estado","situacao":"conectado","servidor":"sp1","bloqueado":false})", "",
       "network-vpn-symbolic"},
      {R"({"numero":5,"evento":"situacao","situacao":"com problema","movimento":"cair","servidor":"sp1","problema":"tunel_caiu"})",
       "A conexão caiu", "network-vpn-no-route-symbolic"},
      {R"({"numero":6,"evento":"reparo","protecao":"bloqueio","quem":["nft"]})", "", "network-vpn-no-route-symbolic"},
      {R"({"numero":7,"evento":"situacao","situacao":"conectado","movimento":"religar","servidor":"sp1"})",
       "Conexão de volta", "network-vpn-symbolic"},
      {R"({"numero":8,"evento":"situacao","situacao":"com problema","movimento":"calar","servidor":"sp1","problema":"servidor_calado"})",
       "O servidor parou de responder", "network-vpn-no-route-symbolic"},
      // Silent, then the interface dies too: a new problem.
      {R"({"numero":9,"evento":"situacao","situacao":"com problema","movimento":"cair","servidor":"sp1","problema":"tunel_caiu"})",
       "A conexão caiu", "network-vpn-no-route-symbolic"},
      {R"({"numero":10,"evento":"situacao","situacao":"desligando","movimento":"desconectar","servidor":"sp1"})", "",
       "network-vpn-acquiring-symbolic"},
      {R"({"numero":11,"evento":"situacao","situacao":"desligado","movimento":"desligar"})", "",
       "network-vpn-disconnected-symbolic"},
      {R"({"numero":12,"evento":"bloqueio","bloqueado":true})", "Rede bloqueada sem túnel",
       "network-vpn-no-route-symbolic"},
      {R"({"numero":13,"evento":"ajustes"})", "", "network-vpn-no-route-symbolic"},
      // A connection the user asked for, after the block: all well again.
      {R"({"numero":14,"evento":"situacao","situacao":"conectando","movimento":"conectar","servidor":"sp2"})", "",
       "network-vpn-acquiring-symbolic"},
      {R"({"numero":15,"evento":"bloqueio","bloqueado":false})", "", "network-vpn-acquiring-symbolic"},
      {R"({"numero":16,"evento":"situacao","situacao":"conectado","movimento":"subir","servidor":"sp2"})",
       "Conexão de volta", "network-vpn-symbolic"},
      // A plain connect and disconnect the user made says nothing.
      {R"({"numero":17,"evento":"situacao","situacao":"desligando","movimento":"desconectar","servidor":"sp2"})", "",
       "network-vpn-acquiring-symbolic"},
      {R"({"numero":18,"evento":"situacao","situacao":"desligado","movimento":"desligar"})", "",
       "network-vpn-disconnected-symbolic"},
      {R"({"numero":19,"evento":"situacao","situacao":"conectando","movimento":"conectar","servidor":"sp2"})", "",
       "network-vpn-acquiring-symbolic"},
      {R"({"numero":20,"evento":"situacao","situacao":"conectado","movimento":"subir","servidor":"sp2"})", "",
       "network-vpn-symbolic"},
  };
  bandeja::Acompanhamento a;
  // Before any event the icon is the disabled one, distinct from the disconnected icon that
  // "desligado" gives.
  EXPECT_EQ(a.Atual().Icone(), "network-vpn-disabled-symbolic");
  for (const auto& c : casos) {
    const auto aviso = a.Receber(linha(c.linha));
    // No notification is compared as an empty title, so a row with an empty `titulo` fails if
    // anything is announced.
    EXPECT_EQ(aviso ? aviso->titulo : "", c.titulo) << c.linha;
    EXPECT_EQ(a.Atual().Icone(), c.icone) << c.linha;
  }
  // The state left by the last row: connected to sp2, so only disconnecting is offered.
  EXPECT_EQ(a.Atual().Resumo(), "Tangerina: conectado · sp2");
  EXPECT_FALSE(a.Atual().PodeConectar());
  EXPECT_TRUE(a.Atual().PodeDesconectar());

  // The daemon goes away: said once, however many tries fail after it.
  const auto perdido = a.Perdido();
  ASSERT_TRUE(perdido);
  EXPECT_EQ(perdido->titulo, "O serviço do Tangerina parou");
  EXPECT_FALSE(a.Perdido());
  EXPECT_EQ(a.Atual().Resumo(), "Tangerina: o serviço não está rodando");
  // Connecting was already refused while connected; here it is refused because there is no service
  // to ask.
  EXPECT_FALSE(a.Atual().PodeConectar());
}

// Each "estado" line replaces the whole state: after the second one, the server and the problem of
// the first are gone from the summary.
TEST(Quadro, OResumoMostraOProblemaEOBloqueio) {
  bandeja::Acompanhamento a;
  a.Receber(linha(
      R"({"numero":1,"evento":"estado","situacao":"com problema","servidor":"sp1","problema":"servidor_calado","bloqueado":false})"));
  EXPECT_EQ(a.Atual().Resumo(), "Tangerina: com problema · sp1 (o servidor parou de responder)");
  a.Receber(linha(R"({"numero":1,"evento":"estado","situacao":"desligado","bloqueado":true})"));
  EXPECT_EQ(a.Atual().Resumo(), "Tangerina: desligado · rede bloqueada sem túnel");
  EXPECT_TRUE(a.Atual().PodeConectar());
  // With the network blocked, disconnecting is offered even though the situation is "desligado",
  // alongside connecting.
  EXPECT_TRUE(a.Atual().PodeDesconectar());
}

// The first limit is the least time between any two notifications, the second the time before the
// same one may be repeated.
TEST(Quadro, OLimiteDeAvisos) {
  using namespace std::chrono_literals;
  bandeja::LimiteDeAvisos limite(1s, 30s);
  // Times are passed in rather than read from the clock, so the test spans 31 seconds without
  // waiting; the added hour keeps t0 away from a default time_point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const bandeja::Aviso caiu{"A conexão caiu", ""}, voltou{"Conexão de volta", ""};
  EXPECT_TRUE(limite.Pode(caiu, t0));
  EXPECT_FALSE(limite.Pode(voltou, t0 + 500ms));  // too close to the last one
  // 1.5 s after the last one shown. The refusal at 500 ms did not count as showing it, or the 30 s
  // window would refuse it here.
  EXPECT_TRUE(limite.Pode(voltou, t0 + 1500ms));
  // The last one shown was 8.5 s earlier, well past the 1 s gap, so only the window for repeats
  // can refuse this.
  EXPECT_FALSE(limite.Pode(caiu, t0 + 10s));  // the same one within its window
  // 31 s after it was last shown but only 21 s after its refusal: a refused try does not restart
  // the window.
  EXPECT_TRUE(limite.Pode(caiu, t0 + 31s));
}
