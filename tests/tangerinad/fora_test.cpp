// The "fora" request: the daemon places the process at the other end of the socket, whatever
// the request says, and answers why when it could not.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "protocolo/protocolo.hpp"
#include "servico.hpp"

using namespace tangerinad;

namespace {

// One request through a connected pair of sockets, as the request loop hands it over; the
// answer as the peer reads it.
protocolo::Resposta pedirPeloSocket(Servico& servico, const std::string& linha) {
  int par[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par), 0);
  servico.atender(par[0], linha, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  protocolo::ConexaoUnix cliente(par[1]);
  cliente.DefinirPrazo(protocolo::ConexaoUnix::Relogio::now() + std::chrono::seconds(5));
  protocolo::LeitorBufferizado leitor(cliente);
  auto r = protocolo::LerResposta(leitor);
  EXPECT_TRUE(r) << (r ? "" : r.error().Texto());
  return r ? *r : protocolo::Resposta{};
}

}  // namespace

TEST(Fora, ExcluiQuemEstaDoOutroLadoDoSocketENuncaUmPidDoPedido) {
  std::vector<pid_t> excluidos;
  std::optional<comum::Erro> falha;
  Maquina m;
  m.excluir = [&](pid_t pid) -> comum::Resultado<void> {
    excluidos.push_back(pid);
    if (falha) return comum::Falha(*falha);
    return {};
  };
  Servico servico({}, m);

  // A pid in the request is an unknown member: skipped, never used.
  auto r = pedirPeloSocket(servico, "{\"versao\":1,\"comando\":\"fora\",\"pid\":1}\n");
  EXPECT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(excluidos, std::vector<pid_t>{::getpid()});

  falha = comum::Erro("cgroup ausente");
  r = pedirPeloSocket(servico, "{\"versao\":1,\"comando\":\"fora\"}\n");
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Erro, "não consegui pôr o processo fora do túnel: cgroup ausente");

  // Without a socket to ask, there is no one to place.
  excluidos.clear();
  EXPECT_FALSE(servico.fora(nullptr).Ok);
  EXPECT_TRUE(excluidos.empty());
}
