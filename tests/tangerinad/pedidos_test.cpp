// The request loop of the daemon process: rejected and unknown requests, one answer per
// connection, and clients that misbehave while others are served.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"

using namespace teste;

namespace {

class Pedidos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GarantirGrupo(); }
  void SetUp() override { ASSERT_TRUE(d.EsperarSocket()) << d.Log(); }
  Daemon d{{.socket = "/run/pedidos/tangerinad.sock"}};
};

const std::string versoes =
    "o programa e o serviço do Tangerina estão em versões diferentes (2 e 1). Atualize os dois e tente de novo";

}  // namespace

TEST_F(Pedidos, RespostasExatasARecusasEComandosDesconhecidos) {
  struct Caso {
    std::string pedido;
    std::string resposta;
  };
  const Caso casos[] = {
      {R"({"versao":1,"comando":"Status"})",
       "{\"versao\":1,\"ok\":false,\"erro\":\"não conheço o comando \\\"Status\\\"\"}\n"},
      {R"({"versao":1,"comando":"<x>"})",
       "{\"versao\":1,\"ok\":false,\"erro\":\"não conheço o comando \\\"\\u003cx\\u003e\\\"\"}\n"},
      {R"({"versao":2,"comando":"status"})", "{\"versao\":1,\"ok\":false,\"erro\":\"" + versoes + "\"}\n"},
      // Sent without its line feed: the end of the stream ends the request.
      {R"({"versao":1,"comando":"nada"})", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.pedido);
    auto r = c.resposta.empty() ? Trocar(d.Socket(), c.pedido) : d.Pedir(c.pedido);
    ASSERT_TRUE(r);
    if (c.resposta.empty()) {
      EXPECT_EQ(*r, "{\"versao\":1,\"ok\":false,\"erro\":\"não conheço o comando \\\"nada\\\"\"}\n");
    } else {
      EXPECT_EQ(*r, c.resposta);
    }
  }
  // Only accepted requests are logged.
  ASSERT_TRUE(d.EsperarNoLog("comando \"nada\""));
  EXPECT_NE(d.Log().find(" comando \"Status\"\n"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("\"status\""), std::string::npos) << d.Log();
}

// Not blocked: "servico" names the service the blocked policy would let through, and no
// addresses; "status" says nothing of a block.
TEST_F(Pedidos, ServicoSemBloqueio) {
  auto r = d.Pedir(R"({"versao":1,"comando":"servico"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"versao\":1,\"ok\":true,\"api\":\"https://api.tangerinavpn.com.br\"}\n");
  r = d.Pedir(R"({"versao":1,"comando":"status"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("bloqueado"), std::string::npos) << *r;
  // Asked before every call to the service: not one more line in the log for each.
  ASSERT_TRUE(d.EsperarNoLog("comando \"status\""));
  EXPECT_EQ(d.Log().find("servico"), std::string::npos) << d.Log();
}

TEST_F(Pedidos, LinhasRuinsSaoRespondidasComOErroDoLeitor) {
  struct Caso {
    std::string dados;
    std::string inicioDoErro;
  };
  const Caso casos[] = {
      {std::string(65536, ' ') + "\n", "mensagem grande demais (65537 bytes)"},
      {std::string(300000, 'x'), "mensagem grande demais (65537 bytes)"},
      {"\n", "não entendi a mensagem: "},
      {"[1,2]\n", "não entendi a mensagem: "},
      {"{\"versao\":1,\"comando\":7}\n", "não entendi a mensagem: "},
      {std::string(5000, '[') + std::string(5000, ']') + "\n", "não entendi a mensagem: "},
      // Not UTF-8: read like any text, with the bad bytes replaced.
      {"{\"versao\":1,\"comando\":\"\xff\"}\n", "não conheço o comando \"\xef\xbf\xbd\""},
      // Nothing at all, then the end of the stream.
      {"", "EOF"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.dados.substr(0, 40));
    int fd = ConectarUnix(d.Socket());
    ASSERT_GE(fd, 0);
    protocolo::ConexaoUnix conexao(fd);
    conexao.DefinirPrazo(std::chrono::steady_clock::now() + 10s);
    // A too-long line is answered before all of it is sent; the rest may then be refused.
    (void)conexao.Escrever(c.dados);
    ::shutdown(conexao.Descritor(), SHUT_WR);
    protocolo::LeitorBufferizado leitor(conexao);
    auto r = protocolo::LerResposta(leitor);
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(r->Versao, 1);
    EXPECT_FALSE(r->Ok);
    EXPECT_TRUE(r->Erro.starts_with(c.inicioDoErro)) << r->Erro;
  }
}

// A huge unknown command from clients that never read: the answer quotes only its start, and
// writing it never holds the loop that serves everyone else.
TEST_F(Pedidos, QuemNaoLeARespostaNaoPrendeOsOutros) {
  const std::string pedido = "{\"versao\":1,\"comando\":\"" + std::string(65000, '<') + "\"}\n";
  std::vector<int> mudos;
  for (int i = 0; i < 2; ++i) {
    const int fd = ConectarUnix(d.Socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, pedido.data(), pedido.size()), static_cast<ssize_t>(pedido.size()));
    mudos.push_back(fd);
  }
  const auto inicio = std::chrono::steady_clock::now();
  auto r = d.Pedir("{\"versao\":1,\"comando\":\"outro\"}", 5s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("outro"), std::string::npos) << *r;
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);

  std::this_thread::sleep_for(200ms);
  char buf[4096];
  const ssize_t n = ::recv(mudos[0], buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string aspas = "\\\"";
  std::string quadro = "não conheço o comando " + aspas;
  for (int i = 0; i < 64; ++i) quadro += "\\u003c";
  quadro += aspas + "… (65000 bytes)";
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "{\"versao\":1,\"ok\":false,\"erro\":\"" + quadro + "\"}\n");
  EXPECT_NE(d.Log().find(" comando \"" + std::string(64, '<') + "\"… (65000 bytes)\n"), std::string::npos);
  for (int fd : mudos) ::close(fd);
}

TEST_F(Pedidos, SoOPrimeiroPedidoDaConexaoEhAtendido) {
  auto r = d.Pedir("{\"versao\":1,\"comando\":\"um\"}\n{\"versao\":1,\"comando\":\"dois\"}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"versao\":1,\"ok\":false,\"erro\":\"não conheço o comando \\\"um\\\"\"}\n");
  ASSERT_TRUE(d.EsperarNoLog("comando \"um\""));
  EXPECT_EQ(d.Log().find("\"dois\""), std::string::npos);
}

TEST_F(Pedidos, ClientesCaladosOuQueSomemNaoAtrapalhamOsOutros) {
  // Silent clients hold their connection for the whole deadline; others are served meanwhile.
  std::vector<int> calados;
  for (int i = 0; i < 50; ++i) calados.push_back(ConectarUnix(d.Socket()));
  // Clients that send a request and vanish before the answer.
  for (int i = 0; i < 50; ++i) {
    int fd = ConectarUnix(d.Socket());
    ASSERT_GE(fd, 0);
    const std::string p = "{\"versao\":1,\"comando\":\"sumiu\"}\n";
    ASSERT_EQ(::write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    ::close(fd);
  }
  auto r = d.Pedir("{\"versao\":1,\"comando\":\"aqui\"}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("aqui"), std::string::npos);
  for (int fd : calados) {
    ASSERT_GE(fd, 0);
    // Nothing was answered to a client that has said nothing.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_TRUE(d.EmExecucao());
}

TEST(Carga, MilharesDeConexoesDeUmaVez) {
  GarantirGrupo();
  rlimit limite{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limite), 0);
  if (limite.rlim_max < 3100) GTEST_SKIP() << "this machine allows only " << limite.rlim_max << " descriptors";
  limite.rlim_cur = limite.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limite);
  Daemon d({.socket = "/run/carga/tangerinad.sock"});
  ASSERT_TRUE(d.EsperarSocket()) << d.Log();
  std::vector<int> abertas;
  for (int i = 0; i < 3000; ++i) {
    const int fd = ConectarUnix(d.Socket());
    if (fd < 0) break;
    abertas.push_back(fd);
  }
  EXPECT_EQ(abertas.size(), 3000u);
  auto r = d.Pedir("{\"versao\":1,\"comando\":\"x\"}", 30s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("não conheço o comando"), std::string::npos) << *r;
  for (int fd : abertas) ::close(fd);
  EXPECT_TRUE(d.EmExecucao()) << d.Log();
}

TEST(Carga, SemDescritoresOLacoEsperaEContinua) {
  GarantirGrupo();
  // With room for only a few connections, accept fails with "too many open files": the daemon
  // logs it, does not spin, and serves again once clients leave.
  Daemon d({.socket = "/run/carga-b/tangerinad.sock", .limiteDeDescritores = 48});
  ASSERT_TRUE(d.EsperarSocket()) << d.Log();
  // One request served first. The test build's type checker needs a spare descriptor the first
  // time it meets each class (it probes memory through a pipe) and stops the daemon when it has
  // none; once warm it needs no more, so the shortage below tests the daemon, not the checker.
  ASSERT_TRUE(d.Pedir("{\"versao\":1,\"comando\":\"aquecer\"}"));
  std::vector<int> abertas;
  for (int i = 0; i < 80; ++i) abertas.push_back(ConectarUnix(d.Socket()));
  ASSERT_TRUE(d.EsperarNoLog(" accept: Too many open files\n")) << d.Log();
  std::this_thread::sleep_for(1s);
  const std::string log = d.Log();
  std::size_t linhas = 0;
  for (std::size_t p = log.find("accept:"); p != std::string::npos; p = log.find("accept:", p + 1)) ++linhas;
  EXPECT_LT(linhas, 40u) << "the accept loop spins";
  for (int fd : abertas) ::close(fd);
  auto r = d.PedirAteResponder("{\"versao\":1,\"comando\":\"de volta\"}", 20s);
  ASSERT_TRUE(r) << d.Log();
  EXPECT_NE(r->find("de volta"), std::string::npos) << *r;
  EXPECT_TRUE(d.EmExecucao());
}

TEST(Carga, TarefaQueNaoNasceFechaSoAquelaConexao) {
  GarantirGrupo();
  // A pids cgroup caps the daemon's threads, so that starting a request's handler fails. Made and removed here;
  // skipped where the controller is not available.
  const std::string grupo = "/sys/fs/cgroup/pids/tangerina-teste-" + std::to_string(::getpid());
  if (::mkdir(grupo.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup here";
  // Declared before the daemon, so it runs after the daemon is gone and the group is empty.
  struct Remover {
    std::string dir;
    ~Remover() { ::rmdir(dir.c_str()); }
  } remover{grupo};
  auto escrever = [](const std::string& arquivo, const std::string& valor) {
    return Shell("echo " + valor + " > " + arquivo + " 2>/dev/null") == 0;
  };
  {
    Daemon d({.socket = "/run/carga-c/tangerinad.sock"});
    ASSERT_TRUE(d.EsperarSocket()) << d.Log();
    // Not one thread more than the daemon has while idle.
    const int tarefas = TarefasQuandoQuieto(d.Pid());
    ASSERT_GT(tarefas, 0);
    ASSERT_TRUE(escrever(grupo + "/pids.max", std::to_string(tarefas)));
    ASSERT_TRUE(escrever(grupo + "/cgroup.procs", std::to_string(d.Pid())));

    // Silent clients need no task, so they are held as usual.
    std::vector<int> calados;
    for (int i = 0; i < 20; ++i) calados.push_back(ConectarUnix(d.Socket()));
    // A request whose handler cannot start is closed at once, without an answer (refused and
    // unknown requests need no handler).
    std::vector<int> pedidos;
    const std::string p = "{\"versao\":1,\"comando\":\"status\"}\n";
    for (int i = 0; i < 5; ++i) {
      const int fd = ConectarUnix(d.Socket());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
      pedidos.push_back(fd);
    }
    ASSERT_TRUE(d.EsperarNoLog(" não consegui atender uma conexão: ")) << d.Log();
    auto fechou = [](int fd, int ms) {
      pollfd espera{fd, POLLIN, 0};
      char c;
      return ::poll(&espera, 1, ms) == 1 && ::read(fd, &c, 1) == 0;
    };
    int fechadas = 0;
    for (int fd : pedidos) fechadas += fechou(fd, 2000);
    EXPECT_EQ(fechadas, 5);
    fechadas = 0;
    for (int fd : calados) fechadas += fechou(fd, 0);
    EXPECT_EQ(fechadas, 0);
    for (int fd : pedidos) ::close(fd);
    for (int fd : calados) ::close(fd);
    // Threads to spare again: served as before.
    ASSERT_TRUE(escrever(grupo + "/pids.max", "max"));
    auto r = d.PedirAteResponder("{\"versao\":1,\"comando\":\"depois\"}", 20s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("depois"), std::string::npos) << *r;
    EXPECT_TRUE(d.EmExecucao());
  }
}
