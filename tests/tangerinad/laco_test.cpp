// The request loop under clients that connect and say nothing: they cost no thread, others are
// still answered, and each is closed unanswered at its deadline.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "escutar.hpp"
#include "laco.hpp"
#include "servico.hpp"

using namespace teste;
using namespace std::chrono_literals;

namespace {

// What a connection shows after waiting up to `limite`: "aberta" (nothing happened), "fechada"
// (the daemon closed it without a word), or what it wrote.
std::string oQueChegou(int fd, std::chrono::milliseconds limite) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limite.count())) == 0) return "aberta";
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n == 0) return "fechada";
  return n < 0 ? "erro" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

TEST(Laco, ConexoesCaladasNaoCriamTarefasEStatusSegueRespondido) {
  GarantirGrupo();
  Daemon d({.socket = "/run/laco-a/tangerinad.sock"});
  ASSERT_TRUE(d.EsperarSocket()) << d.Log();
  ASSERT_TRUE(d.PedirComando("status"));
  const int antes = TarefasDe(d.Pid());
  ASSERT_GT(antes, 0);

  std::vector<int> caladas;
  for (int i = 0; i < 400; ++i) {
    const int fd = ConectarUnix(d.Socket());
    ASSERT_GE(fd, 0) << i;
    caladas.push_back(fd);
  }
  // Connections are accepted in order, so the answer to this one means all of them were taken.
  auto r = d.PedirComando("status");
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_TRUE(r->Ok);
  EXPECT_EQ(r->Situacao, "desligado");
  // The status handler's own thread may still be on its way out.
  EXPECT_LE(TarefasDe(d.Pid()), antes + 1);
  // And they are all still held, not dropped to make room.
  int abertas = 0;
  for (int fd : caladas) abertas += oQueChegou(fd, 0ms) == "aberta";
  EXPECT_EQ(abertas, 400);
  for (int fd : caladas) ::close(fd);
  EXPECT_TRUE(d.EmExecucao());
}

TEST(Laco, QuemNaoTerminaOPedidoEhFechadoSemRespostaNoPrazo) {
  GarantirGrupo();
  auto ouvinte = tangerinad::escutar("/run/laco-b/tangerinad.sock");
  ASSERT_TRUE(ouvinte) << ouvinte.error().Texto();
  tangerinad::Servico servico;
  auto laco = std::async(std::launch::async, [&] { tangerinad::lacoDeAceitacao(servico, **ouvinte, 1s); });

  const auto inicio = std::chrono::steady_clock::now();
  const int calada = ConectarUnix("/run/laco-b/tangerinad.sock");
  const int pela_metade = ConectarUnix("/run/laco-b/tangerinad.sock");
  const int tardia = ConectarUnix("/run/laco-b/tangerinad.sock");
  ASSERT_GE(calada, 0);
  ASSERT_GE(pela_metade, 0);
  ASSERT_GE(tardia, 0);
  ASSERT_EQ(::write(pela_metade, "{\"versao\":1,", 12), 12);
  // Within the deadline a request is still heard, however late it comes.
  std::this_thread::sleep_for(500ms);
  const std::string pedido = "{\"versao\":1,\"comando\":\"tarde\"}\n";
  ASSERT_EQ(::write(tardia, pedido.data(), pedido.size()), static_cast<ssize_t>(pedido.size()));
  EXPECT_EQ(oQueChegou(tardia, 2s), "{\"versao\":1,\"ok\":false,\"erro\":\"não conheço o comando \\\"tarde\\\"\"}\n");

  EXPECT_EQ(oQueChegou(calada, 3s), "fechada");
  EXPECT_EQ(oQueChegou(pela_metade, 1s), "fechada");
  const auto decorrido = std::chrono::steady_clock::now() - inicio;
  EXPECT_GE(decorrido, 950ms);
  EXPECT_LT(decorrido, 3s);
  for (int fd : {calada, pela_metade, tardia}) ::close(fd);

  // Closing the listener ends the loop even while it waits with nothing to do.
  (*ouvinte)->Fechar();
  ASSERT_EQ(laco.wait_for(5s), std::future_status::ready);
}
