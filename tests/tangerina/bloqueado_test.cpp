// The built `tangerina` while the machine is blocked: it asks the daemon where the service is
// and calls those addresses, and it goes on exactly as before whenever the daemon cannot tell.
// It asks only with reason to: the daemon's status says blocked, or a call got no answer.
// The service is given a name that no lookup in the sandbox answers, so only pinned addresses
// reach it.

#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "cliente.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string semRede =
    "Não consegui falar com o Tangerina.\nConfira a sua conexão com a internet e tente de novo.\n";

// The daemon's status while the machine is blocked with no tunnel, and while it is not.
const std::string statusBloqueado = R"({"versao":1,"ok":true,"situacao":"desligado","bloqueado":true})";
const std::string statusConectado = R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"Rio"})";

const std::string linhaDoBloqueio =
    "Bloqueio: rede bloqueada sem túnel; para liberar: tangerina desconectar (com BloqueioSempre=sim em "
    "/etc/tangerinad.conf, também BloqueioSempre=nao e systemctl reload tangerinad)\n";

class Bloqueado : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TANGERINA_CAIXA_BASE"), nullptr) << "estes testes rodam dentro de tests/caixa/caixa";
    dir = teste::DiretorioTemporario();
    daemon.emplace();
    // The sandbox's own /etc: a lookup goes to a loopback address where nothing answers, so it
    // fails at once and never leaves the machine.
    teste::EscreverArquivo("/etc/resolv.conf", "nameserver 127.0.0.9\n");
    porta = api.Url().substr(api.Url().rfind(':') + 1);
    urlPorNome = "http://api.teste:" + porta;
  }
  void TearDown() override { teste::RemoverArvore(dir); }

  std::map<std::string, std::string> Ambiente(const std::string& url) { return teste::AmbienteDoUsuario(dir, url); }
  teste::Resultado Rodar(const std::vector<std::string>& args, const std::string& url,
                         const std::string& entrada = "") {
    return teste::Rodar(args, Ambiente(url), entrada);
  }
  void Entrar() {
    teste::EscreverArquivo(dir + "/config/tangerina/conta.json",
                           R"({"token":"tok-guardado","email":"ana@example.com","aparelho_id":"ap-1"})");
    api.Definir("GET /v1/aparelhos/ap-1/rede-propria/configuracao",
                {200, R"({"conteudo":"[Interface]\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n[Peer]\nPublicKey = )"
                      R"(PUBSERV=\nEndpoint = 203.0.113.7:51820\n","servidor":{"cidade":"Rio"}})"});
  }
  // What the daemon answers to "servico".
  void Servico(const std::string& url, const std::string& enderecos) {
    std::string json = R"({"versao":1,"ok":true,"api":")" + url + "\"";
    if (!enderecos.empty()) json += R"(,"enderecos":)" + enderecos;
    daemon->Definir("servico", teste::Linha(json + "}"));
  }

  std::string dir;
  std::optional<teste::DaemonFalso> daemon;
  teste::ApiFalsa api;
  std::string porta;
  std::string urlPorNome;
};

const std::string tabela =
    "SERVIDOR   LOCAL                 SITUAÇÃO\n"
    "br3        São Paulo, BR         no ar\n";

// Every command that calls the service reaches it at the daemon's addresses: the name's own
// letter case and an address that cannot be reached first do not matter.
TEST_F(Bloqueado, ComandosChegamAoServicoPelosEnderecosDoDaemon) {
  Entrar();
  daemon->Definir("status", teste::Linha(statusBloqueado));
  struct Caso {
    std::vector<std::string> args;
    std::string entrada;
    std::string saida;
  };
  const Caso casos[] = {
      {{"servidores"}, "", tabela},
      {{"conectar"}, "", "Entrando pelo servidor de Rio…\nConectado. Seu IP agora é brasileiro.\n"},
      {{"entrar"},
       "ana@example.com\n123456\n",
       "Qual é o e-mail da sua conta Tangerina? Enviamos um código de 6 dígitos para ana@example.com.\nEle vale por "
       "10 minutos.\nCódigo: Pronto, você entrou como ana@example.com.\n"},
      {{"sair"}, "", "Você saiu da conta neste computador.\n"},
  };
  for (const char* enderecos : {R"(["127.0.0.1"])", R"(["2001:db8::1","127.0.0.1"])"}) {
    Servico(urlPorNome, enderecos);
    for (const Caso& c : casos) {
      const std::size_t antes = api.Pedidos().size();
      auto r = Rodar(c.args, "http://API.teste:" + porta, c.entrada);
      EXPECT_EQ(r.status, 0) << c.args[0] << " " << enderecos << ": " << r.erro;
      EXPECT_EQ(r.erro, "") << c.args[0];
      EXPECT_EQ(r.saida, c.saida) << c.args[0];
      EXPECT_GT(api.Pedidos().size(), antes) << c.args[0];
    }
    Entrar();  // "sair" removed the account
  }
}

// The addresses are used only for the service the daemon lets through; a daemon that cannot
// tell, in any way, leaves the client as it always was: the same words, nothing more.
TEST_F(Bloqueado, SemEnderecosUteisTudoComoAntes) {
  Entrar();
  struct Caso {
    std::string nome;
    std::function<void()> preparar;
  };
  const Caso casos[] = {
      {"outra porta", [&] { Servico("http://api.teste:1", R"(["127.0.0.1"])"); }},
      {"outro host", [&] { Servico("http://outra.teste:" + porta, R"(["127.0.0.1"])"); }},
      {"não bloqueado", [&] { Servico(urlPorNome, ""); }},
      {"endereço inválido", [&] { Servico(urlPorNome, R"(["api.teste","127.0.0.1:80"])"); }},
      {"daemon antigo", [&] {}},  // the fake answers an unknown command with an error
      {"erro", [&] { daemon->Definir("servico", teste::Linha(R"({"versao":1,"ok":false,"erro":"x"})")); }},
      {"ok falso sem texto",
       [&] {
         daemon->Definir("servico", teste::Linha(R"({"versao":1,"ok":false,"api":")" + urlPorNome +
                                                 R"(","enderecos":["127.0.0.1"]})"));
       }},
      {"desliga",
       [&] {
         daemon->Definir("servico", teste::Roteiro{"", true});
       }},
      {"lixo",
       [&] {
         daemon->Definir("servico", teste::Roteiro{"{\"enderecos\":[1]}\n", false});
       }},
      {"sem daemon", [&] { daemon.reset(); }},
  };
  for (const Caso& c : casos) {
    daemon.reset();
    daemon.emplace();
    c.preparar();
    auto r = Rodar({"servidores"}, urlPorNome);
    EXPECT_EQ(r.status, 1) << c.nome;
    EXPECT_EQ(r.erro, semRede) << c.nome;
    EXPECT_EQ(r.saida, "") << c.nome;
    auto json = Rodar({"servidores", "--json"}, urlPorNome);
    EXPECT_EQ(json.saida,
              "{\"ok\":false,\"erro\":\"Não consegui falar com o Tangerina.\\nConfira a sua conexão com a internet e "
              "tente de novo.\"}\n")
        << c.nome;
    EXPECT_EQ(json.erro, "") << c.nome;
  }
  EXPECT_THAT(api.Pedidos(), IsEmpty());

  // Unblocked, the service called by its address: the answer changes nothing.
  daemon.reset();
  daemon.emplace();
  Servico(api.Url(), "");
  auto r = Rodar({"servidores"}, api.Url());
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, tabela);
}

// A daemon that does not answer costs the command two seconds, then it goes on as before.
TEST_F(Bloqueado, DaemonEmperradoNaoPrendeOComando) {
  Entrar();
  daemon->Definir("status", teste::Linha(statusBloqueado));
  Servico(urlPorNome, R"(["127.0.0.1"])");
  daemon->Atrasar("servico", 5s);
  const auto inicio = std::chrono::steady_clock::now();
  auto r = Rodar({"sair"}, api.Url());
  const auto passou = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Você saiu da conta neste computador.\n");
  EXPECT_EQ(r.erro, "");
  EXPECT_THAT(api.Rotas(), ElementsAre("DELETE /v1/auth/sessao"));
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "servico"));
  EXPECT_GE(passou, 1900ms);
  EXPECT_LT(passou, 4500ms);
}

// What each command asks the daemon. While nothing is blocked and the service answers, only the
// command's own requests, although the daemon stands ready to tell where the service is.
// "servico" comes only with a reason, once at most: the status said blocked (asked before the
// service is called), or a call got no answer (asked then, and the call made again at the
// addresses given).
TEST_F(Bloqueado, PerguntaOndeEstaOServicoSoComMotivo) {
  const std::string entrou =
      "Qual é o e-mail da sua conta Tangerina? Enviamos um código de 6 dígitos para ana@example.com.\nEle vale por "
      "10 minutos.\nCódigo: Pronto, você entrou como ana@example.com.\n";
  const std::string conectou = "Entrando pelo servidor de Rio…\nConectado. Seu IP agora é brasileiro.\n";
  const std::string saiu = "Você saiu da conta neste computador.\n";
  const std::string saiuSemAvisar = saiu + "(não consegui avisar o servidor; a sessão expira sozinha)\n";
  const std::string livre = R"({"versao":1,"ok":true,"situacao":"desligado"})";
  const std::string comEnderecos = R"(["127.0.0.1"])";
  struct Caso {
    std::string nome;
    std::vector<std::string> args;
    std::string status;                 // the daemon's answer to "status"
    bool porNome;                       // the service by a name that no lookup answers
    std::string enderecos;              // in the daemon's answer to "servico"; empty: none
    std::vector<std::string> comandos;  // what the daemon received, in order
    std::string saida;
    std::string erro = "";
  };
  const Caso casos[] = {
      // Nothing blocked and the service answers.
      {"status", {"status"}, livre, false, comEnderecos, {"status"}, "desconectado\n"},
      {"servidores", {"servidores"}, livre, false, comEnderecos, {}, tabela},
      {"entrar", {"entrar"}, livre, false, comEnderecos, {}, entrou},
      {"conectar", {"conectar"}, livre, false, comEnderecos, {"status", "chave", "conectar"}, conectou},
      {"sair", {"sair"}, livre, false, comEnderecos, {"status"}, saiu},
      {"sair conectado", {"sair"}, statusConectado, false, comEnderecos, {"status", "desconectar"}, saiu},
      {"desconectar", {"desconectar"}, livre, false, comEnderecos, {"status"}, "Você já está desconectado.\n"},
      // The status said nothing of a block, but a call got no answer.
      {"servidores sem resposta", {"servidores"}, livre, true, comEnderecos, {"servico"}, tabela},
      {"entrar sem resposta", {"entrar"}, livre, true, comEnderecos, {"servico"}, entrou},
      {"conectar sem resposta",
       {"conectar"},
       livre,
       true,
       comEnderecos,
       {"status", "chave", "servico", "conectar"},
       conectou},
      // The disconnect itself may leave the machine blocked (always-on blocking).
      {"sair conectado sem resposta",
       {"sair"},
       statusConectado,
       true,
       comEnderecos,
       {"status", "desconectar", "servico"},
       saiu},
      // Not blocked by the status it has just asked: the daemon has nothing to tell.
      {"sair sem resposta", {"sair"}, livre, true, comEnderecos, {"status"}, saiuSemAvisar},
      // Blocked.
      {"status bloqueado",
       {"status"},
       statusBloqueado,
       true,
       comEnderecos,
       {"status"},
       "desconectado\n" + linhaDoBloqueio},
      {"conectar bloqueado",
       {"conectar"},
       statusBloqueado,
       true,
       comEnderecos,
       {"status", "servico", "chave", "conectar"},
       conectou},
      {"sair bloqueado", {"sair"}, statusBloqueado, true, comEnderecos, {"status", "servico"}, saiu},
      // The daemon has no addresses to give: asked once, and the call's own failure stands.
      {"servidores sem endereços", {"servidores"}, livre, true, "", {"servico"}, "", semRede},
      {"entrar sem endereços",
       {"entrar"},
       livre,
       true,
       "",
       {"servico"},
       "Qual é o e-mail da sua conta Tangerina? ",
       semRede},
      {"conectar sem endereços", {"conectar"}, livre, true, "", {"status", "chave", "servico"}, "", semRede},
      {"conectar bloqueado sem endereços",
       {"conectar"},
       statusBloqueado,
       true,
       "",
       {"status", "servico", "chave"},
       "",
       semRede},
      {"sair bloqueado sem endereços", {"sair"}, statusBloqueado, true, "", {"status", "servico"}, saiuSemAvisar},
  };
  for (const Caso& c : casos) {
    daemon.reset();
    daemon.emplace();
    daemon->Definir("status", teste::Linha(c.status));
    Servico(urlPorNome, c.enderecos);
    Entrar();
    auto r = Rodar(c.args, c.porNome ? urlPorNome : api.Url(), "ana@example.com\n123456\n");
    EXPECT_EQ(daemon->Comandos(), c.comandos) << c.nome;
    EXPECT_EQ(r.saida, c.saida) << c.nome;
    EXPECT_EQ(r.erro, c.erro) << c.nome;
    EXPECT_EQ(r.status, c.erro.empty() ? 0 : 1) << c.nome;
  }
}

TEST_F(Bloqueado, StatusDizQueEstaBloqueado) {
  daemon->Definir("status",
                  teste::Linha(R"({"versao":1,"ok":true,"situacao":"desligado","modo_dns":"x","bloqueado":true})"));
  auto r = Rodar({"status"}, api.Url());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "desconectado · sem conta neste computador\nEntre com \"tangerina entrar\".\n" + linhaDoBloqueio);
  EXPECT_EQ(r.erro, "");
  Entrar();
  r = Rodar({"status"}, api.Url());
  EXPECT_EQ(r.saida, "desconectado\n" + linhaDoBloqueio);
  r = Rodar({"status", "--json"}, api.Url());
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\",\"email\":\"ana@example.com\",\"bloqueado\":true}\n");

  // "bloqueado" false, or absent, is today's answer.
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"desligado","bloqueado":false})"));
  EXPECT_EQ(Rodar({"status"}, api.Url()).saida, "desconectado\n");
  EXPECT_EQ(Rodar({"status", "--json"}, api.Url()).saida,
            "{\"ok\":true,\"situacao\":\"desligado\",\"email\":\"ana@example.com\"}\n");
  EXPECT_THAT(api.Pedidos(), IsEmpty());
}

// Blocked with no tunnel, "desconectar" asks the daemon to withdraw the wish, and tells whether
// the block went with it or stays by the settings.
TEST_F(Bloqueado, DesconectarBloqueado) {
  const std::string bloqueado = R"({"versao":1,"ok":true,"situacao":"desligado","bloqueado":true})";
  const std::string livre = R"({"versao":1,"ok":true,"situacao":"desligado"})";

  daemon->Enfileirar("status", {teste::Linha(bloqueado), teste::Linha(livre)});
  auto r = Rodar({"desconectar"}, api.Url());
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Desconectado. Sua conexão voltou ao normal.\n");
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "desconectar", "status"));

  daemon->Enfileirar("status", {teste::Linha(bloqueado), teste::Linha(bloqueado)});
  r = Rodar({"desconectar"}, api.Url());
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida,
            "Você está desconectado, mas a rede continua bloqueada: BloqueioSempre=sim em /etc/tangerinad.conf.\n"
            "Para liberar, mude para BloqueioSempre=nao e rode systemctl reload tangerinad.\n");
  daemon->Enfileirar("status", {teste::Linha(bloqueado), teste::Linha(bloqueado)});
  r = Rodar({"desconectar", "--json"}, api.Url());
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\",\"bloqueado\":true}\n");
  // The second status cannot be had: nothing is claimed about the block.
  daemon->Enfileirar("status", {teste::Linha(bloqueado), teste::Roteiro{"", true}});
  r = Rodar({"desconectar", "--json"}, api.Url());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\"}\n");

  // A failed "desconectar" is reported as ever.
  daemon->Definir("desconectar", teste::Linha(R"({"versao":1,"ok":false,"erro":"não deu para desligar"})"));
  daemon->Enfileirar("status", {teste::Linha(bloqueado)});
  r = Rodar({"desconectar"}, api.Url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "não deu para desligar\n");
}

}  // namespace
