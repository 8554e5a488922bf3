// When the server counts as silent, and when it came back, from one reading of WireGuard's
// counters to the next.

#include <gtest/gtest.h>

#include "silencio.hpp"

namespace {

using namespace std::chrono_literals;
using tangerinad::Silencio;
using tangerinad::Transferencia;
using Mudanca = Silencio::Mudanca;

TEST(LerContadores, PrimeiroParDoWg) {
  struct Caso {
    const char* saida;
    std::optional<Transferencia> esperado;
  } casos[] = {
      {"pUbKeY=\t1024\t4096\n", Transferencia{1024, 4096}},
      {"a=\t0\t0\n", Transferencia{0, 0}},
      // With several peers, the first whole line.
      {"a=\t10\t20\nb=\t30\t40\n", Transferencia{10, 20}},
      {"lixo\na=\t10\t20\n", Transferencia{10, 20}},
      {"", std::nullopt},
      {"Unable to access interface: No such device\n", std::nullopt},
      {"a=\t-1\t20\n", std::nullopt},
      {"a=\t10\t2x\n", std::nullopt},
      {"a=\t99999999999999999999\t1\n", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(tangerinad::LerTransferencia(c.saida), c.esperado) << c.saida;
  EXPECT_EQ(tangerinad::LerHandshake("a=\t1765000000\n"), 1765000000);
  EXPECT_EQ(tangerinad::LerHandshake("a=\t0\n"), 0);
  EXPECT_EQ(tangerinad::LerHandshake("a=\t1765000000\t3\n"), std::nullopt);
  EXPECT_EQ(tangerinad::LerHandshake(""), std::nullopt);
}

TEST(LerContadores, EnviadoDaInterface) {
  const std::string netDev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
      "         0\n"
      " wg-tg0: 1 2 3 4 5 6 7 8 999 10 0 0 0 0 0 0\n"
      " wg-tg: 52000     400    0    0    0     0          0         0    48000     380    0    0    0     0       0   "
      "       0\n";
  EXPECT_EQ(tangerinad::LerEnviadoDaInterface(netDev, "wg-tg"), 48000);
  EXPECT_EQ(tangerinad::LerEnviadoDaInterface(netDev, "eth0"), std::nullopt);
  EXPECT_EQ(tangerinad::LerEnviadoDaInterface(" wg-tg: 1 2 3\n", "wg-tg"), std::nullopt);
}

// Readings every 5 s, as the watch takes them: (received, sent, handshake age) and what each
// reading decides.
TEST(Silencio, CalaEVolta) {
  struct Leitura {
    std::int64_t recebido;
    std::int64_t enviado;
    std::optional<std::chrono::seconds> idade;
    Mudanca esperada;
  };
  struct Caso {
    const char* nome;
    std::vector<Leitura> leituras;
  } casos[] = {
      {"tráfego nos dois sentidos",
       {{0, 0, {}, Mudanca::Nenhuma},
        {100, 100, {}, Mudanca::Nenhuma},
        {200, 300, {}, Mudanca::Nenhuma},
        {300, 400, {}, Mudanca::Nenhuma}}},
      {"nada enviado, nada recebido: parado não é calado",
       {{5, 5, {}, Mudanca::Nenhuma},
        {5, 5, {}, Mudanca::Nenhuma},
        {5, 5, {}, Mudanca::Nenhuma},
        {5, 5, {}, Mudanca::Nenhuma},
        {5, 5, {}, Mudanca::Nenhuma}}},
      // The bytes left some time after the first reading: 15 s from it are reached at the fourth.
      {"envia e nada volta por 15 s, depois volta",
       {{5, 5, {}, Mudanca::Nenhuma},
        {5, 50, {}, Mudanca::Nenhuma},
        {5, 90, {}, Mudanca::Nenhuma},
        {5, 130, {}, Mudanca::Calou},
        {5, 170, {}, Mudanca::Nenhuma},
        {60, 200, {}, Mudanca::Voltou},
        {90, 220, {}, Mudanca::Nenhuma}}},
      {"uma resposta antes dos 15 s zera a conta",
       {{5, 5, {}, Mudanca::Nenhuma},
        {5, 50, {}, Mudanca::Nenhuma},
        {5, 90, {}, Mudanca::Nenhuma},
        {7, 130, {}, Mudanca::Nenhuma},
        {7, 170, {}, Mudanca::Nenhuma},
        {7, 200, {}, Mudanca::Nenhuma},
        {7, 230, {}, Mudanca::Calou}}},
      // A persistent keepalive every 25 s is never answered, and is not data.
      {"só keepalives não é enviar",
       {{5, 5, {}, Mudanca::Nenhuma},
        {5, 37, {}, Mudanca::Nenhuma},
        {5, 37, {}, Mudanca::Nenhuma},
        {5, 69, {}, Mudanca::Nenhuma},
        {5, 101, {}, Mudanca::Nenhuma},
        {5, 101, {}, Mudanca::Nenhuma},
        {5, 133, {}, Mudanca::Nenhuma}}},
      {"sessão vencida enquanto envia não espera os 15 s",
       {{5, 5, {}, Mudanca::Nenhuma}, {5, 50, 181s, Mudanca::Calou}}},
      {"sessão vencida sem enviar nada não é silêncio", {{5, 5, {}, Mudanca::Nenhuma}, {5, 5, 500s, Mudanca::Nenhuma}}},
      {"sessão de 180 s ainda vale", {{5, 5, {}, Mudanca::Nenhuma}, {5, 50, 180s, Mudanca::Nenhuma}}},
      // A new interface starts its counters at zero: no comparison across it.
      {"contadores que voltam atrás recomeçam",
       {{5000, 5000, {}, Mudanca::Nenhuma},
        {0, 100, {}, Mudanca::Nenhuma},
        {0, 200, {}, Mudanca::Nenhuma},
        {0, 300, {}, Mudanca::Nenhuma},
        {0, 400, {}, Mudanca::Calou}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Silencio s;
    auto agora = std::chrono::steady_clock::time_point{} + 1h;
    int i = 0;
    for (const auto& l : c.leituras) {
      EXPECT_EQ(s.Avaliar({l.recebido, l.enviado}, agora, l.idade), l.esperada) << "leitura " << i++;
      agora += 5s;
    }
  }
}

// An idle tunnel is not read, only noted; the silence counts from the last idle look, not from
// the last reading.
TEST(Silencio, OciosoNaoContaComoSilencio) {
  Silencio s;
  auto agora = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(s.Avaliar({5, 5}, agora), Mudanca::Nenhuma);
  for (int i = 0; i < 20; ++i) s.NadaEnviado(agora += 5s);
  EXPECT_EQ(s.Avaliar({5, 50}, agora += 5s), Mudanca::Nenhuma);
  EXPECT_TRUE(s.Desconfiado());
  EXPECT_EQ(s.Avaliar({5, 90}, agora += 5s), Mudanca::Nenhuma);
  EXPECT_EQ(s.Avaliar({5, 130}, agora += 5s), Mudanca::Calou);
  EXPECT_TRUE(s.Calado());
  s.Recomecar();
  EXPECT_FALSE(s.Calado());
  EXPECT_EQ(s.Avaliar({0, 0}, agora += 5s), Mudanca::Nenhuma);
}

}  // namespace
