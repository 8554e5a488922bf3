// The Unix connection under the protocol: deadlines, a vanished peer, connecting with a limit.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "protocolo/protocolo.hpp"

using namespace protocolo;
using namespace std::chrono_literals;

namespace {

struct Par {
  ConexaoUnix a{-1};
  ConexaoUnix b{-1};
  Par() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = ConexaoUnix(fds[0]);
    b = ConexaoUnix(fds[1]);
  }
};

// A listening socket in a fresh temporary directory.
struct Escuta {
  std::string dir, caminho;
  int fd = -1;
  explicit Escuta(int fila) {
    char modelo[] = "/tmp/protocolo-teste.XXXXXX";
    dir = ::mkdtemp(modelo);
    caminho = dir + "/s.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un e{};
    e.sun_family = AF_UNIX;
    caminho.copy(e.sun_path, caminho.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e), 0);
    EXPECT_EQ(::listen(fd, fila), 0);
  }
  ~Escuta() {
    ::close(fd);
    ::unlink(caminho.c_str());
    ::rmdir(dir.c_str());
  }
};

}  // namespace

TEST(Conexao, PedidoERespostaPorUmSocket) {
  Par par;
  Pedido p;
  p.Versao = 1;
  p.Comando = "status";
  ASSERT_TRUE(Escrever(par.a, p));
  LeitorBufferizado leitor(par.b);
  auto lido = LerPedido(leitor);
  ASSERT_TRUE(lido) << lido.error().Texto();
  EXPECT_EQ(lido->Comando, "status");

  par.a.Fechar();
  auto fim = LerPedido(leitor);
  ASSERT_FALSE(fim);
  EXPECT_TRUE(comum::eh(fim.error(), ErrFimDoFluxo));
}

TEST(Conexao, PrazoVencidoNaLeituraENaEscrita) {
  Par par;
  par.b.DefinirPrazo(ConexaoUnix::Relogio::now() + 50ms);
  const auto antes = std::chrono::steady_clock::now();
  char c;
  auto r = par.b.Ler({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), ErrPrazoEsgotado));
  EXPECT_GE(std::chrono::steady_clock::now() - antes, 45ms);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);

  // A peer that does not read: the write blocks on a full buffer until the deadline.
  par.a.DefinirPrazo(ConexaoUnix::Relogio::now() + 50ms);
  auto w = par.a.Escrever(std::string(16 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(comum::eh(w.error(), ErrPrazoEsgotado));
  // With the deadline passed, even a read with data waiting fails.
  auto depois = par.b.Ler({&c, 1});
  ASSERT_FALSE(depois);
  EXPECT_TRUE(comum::eh(depois.error(), ErrPrazoEsgotado));
}

TEST(Conexao, EscreverParaQuemSumiuNaoMataOProcesso) {
  Par par;
  par.b.Fechar();
  auto w = par.a.Escrever("{\"versao\":1}\n");  // without MSG_NOSIGNAL this raises SIGPIPE
  ASSERT_FALSE(w);
  EXPECT_TRUE(comum::FalhouCom(w.error(), EPIPE)) << w.error().Texto();
}

TEST(Conexao, ConectarComLimite) {
  auto semArquivo = ConexaoUnix::Conectar("/tmp/nao-existe-mesmo/s.sock", 1s);
  ASSERT_FALSE(semArquivo);
  EXPECT_TRUE(comum::FalhouCom(semArquivo.error(), ENOENT)) << semArquivo.error().Texto();

  Escuta escuta(0);
  // The listener never accepts: once its backlog is full a connect waits for room, and gives
  // up when the limit passes.
  std::vector<ConexaoUnix> aceitas;
  std::optional<comum::Erro> falha;
  for (int i = 0; i < 4 && !falha; ++i) {
    const auto antes = std::chrono::steady_clock::now();
    auto c = ConexaoUnix::Conectar(escuta.caminho, 100ms);
    if (c) {
      aceitas.push_back(std::move(*c));
    } else {
      falha = c.error();
      EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);
    }
  }
  ASSERT_FALSE(aceitas.empty());
  ASSERT_TRUE(falha);
  EXPECT_TRUE(comum::eh(*falha, ErrPrazoEsgotado)) << falha->Texto();

  ::close(escuta.fd);
  escuta.fd = -1;
  auto recusada = ConexaoUnix::Conectar(escuta.caminho, 1s);
  ASSERT_FALSE(recusada);
  EXPECT_TRUE(comum::FalhouCom(recusada.error(), ECONNREFUSED)) << recusada.error().Texto();
}
