// The built `tangerina`, run as a user would, inside the sandbox: a fake daemon on the daemon's
// socket and a local stand-in of the service's API record what they receive.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "cliente.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the client as a child process and compares its exit status, its two output streams, the
// requests that the fake daemon and the fake API recorded, and the account file. A fixture gives
// each test a new home directory and new fakes. The fakes start with default answers; a test
// replaces one with Definir, and the replacement stays in force for later runs in that test, so
// the order of steps matters. Some expected texts come from the client's own functions, which
// checks the choice of message; others are literals, which also pin the wording.
const std::string ajuda = tangerina::textoDeAjuda();
// What status prints, with exit status 0, when the daemon reports no connection and there is no
// readable account.
const std::string semConta = "desconectado · sem conta neste computador\nEntre com \"tangerina entrar\".\n";

// The JSON line reportar prints for a message: written out by hand so the codec is not
// checked against itself.
std::string jsonDeFalha(const std::string& mensagem) {
  // Escapes just newlines and quotes. A message with a backslash, another control character, or
  // one of < > & needs a literal expectation instead, since the client writes those in escaped
  // form.
  std::string s = R"({"ok":false,"erro":")";
  for (char c : mensagem) {
    if (c == '\n') {
      s += "\\n";
    } else if (c == '"') {
      s += "\\\"";
    } else {
      s += c;
    }
  }
  return s + "\"}\n";
}

// Expectations built with this check that the right error was chosen; they follow along if its
// wording changes.
std::string mensagem(const comum::Erro& e) {
  return tangerina::mensagemPara(e);
}

// Has more than the daemon is given: PrivateKey and AllowedIPs do not reach it, and of the two DNS
// addresses it gets the first, 10.8.0.1.
const std::string configuracaoCompleta =
    "[Interface]\nPrivateKey = nao-usada=\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1, 10.8.0.3\n\n[Peer]\n"
    "PublicKey = PUBSERV=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7:51820\n";

// Turns each newline of the configuration into the two characters \n, as a JSON string requires.
// Nothing else is escaped, so neither argument may contain a quote or a backslash.
std::string configuracaoJson(const std::string& conteudo, const std::string& cidade) {
  std::string escapado;
  for (char c : conteudo) escapado += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"conteudo":")" + escapado + R"(","servidor":{"pais":"BR","cidade":")" + cidade +
         R"(","endereco":"x.example"}})";
}

// Fixture for all the tests below. TearDown removes the directory while both fakes still exist,
// because gtest destroys the members after it.
class Tangerina : public ::testing::Test {
 protected:
  // The sandbox check comes first because tests here bind /run/tangerinad.sock and change the host
  // name, which must not happen on the real machine. A failed ASSERT in SetUp keeps gtest from
  // running the test body, so no test sees an empty daemon.
  void SetUp() override {
    ASSERT_NE(std::getenv("TANGERINA_CAIXA_BASE"), nullptr) << "estes testes rodam dentro de tests/caixa/caixa";
    dir = teste::DiretorioTemporario();
    daemon.emplace();
  }
  void TearDown() override { teste::RemoverArvore(dir); }

  // Builds a new map on each call, so a test can change its copy without affecting later runs.
  std::map<std::string, std::string> Ambiente() { return teste::AmbienteDoUsuario(dir, api.Url()); }
  teste::Resultado Rodar(const std::vector<std::string>& args, const std::string& entrada = "") {
    return teste::Rodar(args, Ambiente(), entrada);
  }

  std::string Conta() const { return dir + "/config/tangerina/conta.json"; }
  // Writes the account directly, in the layout the client itself uses: two-space indentation and
  // no final newline. Tests can therefore compare the whole file after a run. With no identifier
  // the aparelho_id key is left out, which makes conectar look for the device in the service's
  // list.
  void Entrar(const std::string& aparelhoId = "") {
    std::string json =
        "{\n  \"token\": \"tok-guardado\",\n  \"email\": \"ana@example.com\",\n  \"expira_em\": "
        "\"2027-01-01T00:00:00Z\"";
    if (!aparelhoId.empty()) json += ",\n  \"aparelho_id\": \"" + aparelhoId + "\"";
    teste::EscreverArquivo(Conta(), json + "\n}");
  }
  // The route is given without a query, although the client adds one such as ?servidor=srv-sp; the
  // recorded routes do show it.
  void Configuracao(const std::string& aparelho, const std::string& conteudo, const std::string& cidade = "Rio") {
    api.Definir("GET /v1/aparelhos/" + aparelho + "/rede-propria/configuracao",
                {200, configuracaoJson(conteudo, cidade)});
  }

  std::string dir;
  // Optional so that a test can stop the daemon with reset() and start another with emplace(),
  // which brings back the default answers and an empty record.
  std::optional<teste::DaemonFalso> daemon;
  teste::ApiFalsa api;
};

// ---- argument scan and dispatch ----------------------------------------------------------

TEST_F(Tangerina, AjudaSemComandoOuComPalavraDeAjuda) {
  // A help word wins wherever it stands, before or after a command, and --json does not change the
  // help into JSON.
  const std::vector<std::vector<std::string>> casos = {
      {}, {"--json"}, {"status", "--ajuda"}, {"status", "ajuda"}, {"-h"}, {"--help", "conectar"}};
  for (const auto& args : casos) {
    auto r = Rodar(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, ajuda);
    EXPECT_EQ(r.erro, "");
  }
  // Help must work without the service, so it may not even ask the daemon for its state.
  EXPECT_THAT(daemon->Pedidos(), IsEmpty());
}

TEST_F(Tangerina, ComandoDesconhecido) {
  // Command names are case-sensitive. The name is quoted with its tab and quotes escaped, while
  // the é stays readable. The second case shows that --json does not turn this error into JSON.
  const std::pair<std::vector<std::string>, std::string> casos[] = {
      {{"STATUS"}, "\"STATUS\""},
      {{"--json", "STATUS"}, "\"STATUS\""},
      {{"conéctar\t\"x\""}, "\"conéctar\\t\\\"x\\\"\""},
  };
  for (const auto& [args, citado] : casos) {
    auto r = Rodar(args);
    // Status 2 marks a misused command line, against 1 for a command that failed. The complaint
    // goes to standard error and the help to standard output.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.erro, "Não conheço o comando " + citado + ".\n\n");
    EXPECT_EQ(r.saida, ajuda);
  }
  EXPECT_THAT(daemon->Pedidos(), IsEmpty());
}

TEST_F(Tangerina, OpcoesEPalavrasDesconhecidasSaoIgnoradas) {
  // Covers an unknown option before the command, an extra word after it, and an empty argument,
  // which must not be taken for the command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x", "status", "outra"}, std::vector<std::string>{"", "status"}}) {
    auto r = Rodar(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, semConta);
  }
}

// The argument after --servidor is its value whatever it looks like, so the scan must consume it
// before testing for options or help words.
TEST_F(Tangerina, ValorDeServidorNuncaEhOpcao) {
  Entrar("ap-1");
  Configuracao("ap-1", configuracaoCompleta);

  // Anywhere else this word would print the help and succeed; here it has to fail as a server
  // name.
  auto r = Rodar({"conectar", "--servidor", "ajuda"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "não achei o servidor \"ajuda\"; veja a lista com \"tangerina servidores\"\n");
  EXPECT_EQ(r.saida, "");

  r = Rodar({"conectar", "--servidor", "--json"});  // "--json" is the wish; text mode stays
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "não achei o servidor \"--json\"; veja a lista com \"tangerina servidores\"\n");
  EXPECT_EQ(r.saida, "");

  r = Rodar({"conectar", "--servidor"});  // no wish: the default choice
  EXPECT_EQ(r.status, 0) << r.erro;
  // Rio is the default city of Configuracao, so the text shows that the configuration's city is
  // the one announced.
  EXPECT_EQ(r.saida, "Entrando pelo servidor de Rio…\nConectado. Seu IP agora é brasileiro.\n");
}

// ---- reporting -----------------------------------------------------------------------------

TEST_F(Tangerina, CadaLinhaDeReportarEmTextoEJson) {
  struct Caso {
    std::string nome;
    std::optional<teste::RespostaHttp> servidores;  // the API's answer; none: no account
    std::string mensagem;
  };
  // Pairs an HTTP status and body with a message. The code in the body tells 401 and 409 answers
  // apart; a 401 whose body is not JSON reads as having no account. The 502 passes its code on for
  // support, and 418 shows the fallback for a status with no message of its own: status and code
  // as they came.
  const Caso casos[] = {
      {"sem conta", std::nullopt, mensagem(conta::ErrSemConta)},
      {"402", teste::RespostaHttp{402, R"({"erro":"assinatura"})"}, mensagem(api::ErrSemAssinatura)},
      {"401", teste::RespostaHttp{401, "<html>nao</html>"}, mensagem(conta::ErrSemConta)},
      {"401 expirado", teste::RespostaHttp{401, R"({"erro":"codigo_expirado"})"}, mensagem(api::ErrCodigoExpirado)},
      {"401 codigo", teste::RespostaHttp{401, R"({"erro":"codigo_errado"})"}, mensagem(api::ErrCodigoInvalido)},
      {"429", teste::RespostaHttp{429, ""}, mensagem(api::ErrExcessoDePedidos)},
      {"409 limite", teste::RespostaHttp{409, R"({"erro":"limite_de_aparelhos","limite":3})"},
       mensagem(comum::Erro::De(api::LimiteDeAparelhos{3}))},
      {"409 chave", teste::RespostaHttp{409, R"({"erro":"chave_publica_em_uso"})"},
       mensagem(comum::Erro::De(api::ErroDaApi{409, "chave_publica_em_uso"}))},
      {"502", teste::RespostaHttp{502, R"({"erro":"x1"})"},
       "Algo deu errado aqui do nosso lado.\n\nSe continuar, mande este código para o suporte: x1"},
      {"418", teste::RespostaHttp{418, R"({"erro":"bule"})"}, "api 418 bule"},
  };
  for (const Caso& caso : casos) {
    if (caso.servidores) {
      // Without an account the command would stop before asking the API, and the prepared answer
      // would go unused.
      Entrar();
      api.Definir("GET /v1/servidores", *caso.servidores);
    } else {
      // Keeps the case independent of its place in the table: an account written by an earlier
      // case would still be there.
      teste::RemoverArvore(Conta());
    }
    auto texto = Rodar({"servidores"});
    EXPECT_EQ(texto.status, 1) << caso.nome;
    EXPECT_EQ(texto.erro, caso.mensagem + "\n") << caso.nome;
    EXPECT_EQ(texto.saida, "") << caso.nome;
    // Same failure, second mode: the API's answer is still in place. Text mode reports on standard
    // error and JSON on standard output, and in both the other stream stays empty.
    auto json = Rodar({"servidores", "--json"});
    EXPECT_EQ(json.status, 1) << caso.nome;
    EXPECT_EQ(json.saida, jsonDeFalha(caso.mensagem)) << caso.nome;
    EXPECT_EQ(json.erro, "") << caso.nome;
  }
}

TEST_F(Tangerina, SemRedeEmTextoEJson) {
  // The account is needed to get as far as the network; without it the run would end with the
  // no-account message.
  Entrar();
  auto ambiente = Ambiente();
  ambiente["TANGERINA_API"] = "http://127.0.0.1:1";  // nothing listens there
  auto r = teste::Rodar({"servidores"}, ambiente);
  EXPECT_EQ(r.status, 1);
  // Written out in full, unlike most messages in the table above, so a change of wording shows up
  // here.
  EXPECT_EQ(r.erro, "Não consegui falar com o Tangerina.\nConfira a sua conexão com a internet e tente de novo.\n");
  r = teste::Rodar({"servidores", "--json"}, ambiente);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida,
            "{\"ok\":false,\"erro\":\"Não consegui falar com o Tangerina.\\nConfira a sua conexão com a internet e "
            "tente de novo.\"}\n");
  EXPECT_EQ(r.erro, "");
}

TEST_F(Tangerina, ServicoParadoOuSocketSemOuvinte) {
  // First half: the service is stopped and its socket is gone.
  daemon.reset();
  const std::string parado = mensagem(tangerina::errServicoNaoEstaRodando);
  for (const char* comando : {"status", "desconectar"}) {
    auto r = Rodar({comando});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erro, parado + "\n");
  }
  auto json = Rodar({"status", "--json"});
  EXPECT_EQ(json.saida, jsonDeFalha(parado));

  // A socket file left behind with nobody listening: connection refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  std::strcpy(endereco.sun_path, "/run/tangerinad.sock");
  // Binding fails if the path exists, so this also needs the fake daemon to have removed its file.
  // There is no listen() on purpose. Closing a Unix socket leaves its file behind, hence the
  // unlink after the run; otherwise the next daemon could not bind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
  auto r = Rodar({"status"});
  ::close(fd);
  ::unlink("/run/tangerinad.sock");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, parado + "\n");
}

TEST_F(Tangerina, ServicoEntupidoDesisteDepoisDeCincoSegundos) {
  // A daemon that stopped accepting: once its backlog is full, a connect waits. The client gives
  // up after its 5 seconds and tells the user the service is not running.
  daemon.reset();
  int ouvinte = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  std::strcpy(endereco.sun_path, "/run/tangerinad.sock");
  ASSERT_EQ(::bind(ouvinte, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
  // Linux still lets a connection into the queue with a backlog of 0, so the queue has to be
  // filled before a connect will wait.
  ASSERT_EQ(::listen(ouvinte, 0), 0);
  std::vector<int> enchendo;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that connecting to a full queue fails at once instead of hanging the test
    // itself.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    enchendo.push_back(fd);
    // The first failure means the queue is full. If one connection fits, the first connect
    // succeeds, the second fails and the loop ends with two descriptors, both already stored for
    // closing; 64 is just a limit.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) break;
  }
  auto inicio = std::chrono::steady_clock::now();
  auto r = Rodar({"status"});
  auto passou = std::chrono::steady_clock::now() - inicio;
  for (int fd : enchendo) ::close(fd);
  ::close(ouvinte);
  ::unlink("/run/tangerinad.sock");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, mensagem(tangerina::errServicoNaoEstaRodando) + "\n");
  // The lower bound proves that the client waited instead of failing at once, as it does on a
  // refused connection; half a second is left as margin. The upper bound allows for process start
  // and a slow machine, but not for a second full wait.
  EXPECT_GE(passou, std::chrono::milliseconds(4500));
  EXPECT_LT(passou, std::chrono::seconds(10));
}

TEST_F(Tangerina, SemPermissaoNoSocketComoUsuarioComum) {
  daemon.reset();
  // Connecting to a Unix socket needs write permission on its file, and mode 0600 gives that to
  // the owner alone.
  daemon.emplace("/run/tangerinad.sock", 0600);
  // setpriv changes the user and then runs the client. Clearing the supplementary groups matters
  // too: one inherited from the test process could otherwise affect access.
  auto r = teste::Rodar({"status"}, Ambiente(), "",
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status, 1);
  // The command to copy names nobody, the user database's name for user 65534.
  EXPECT_EQ(r.erro,
            "Você não tem permissão para falar com o serviço do Tangerina.\n\nSeu usuário precisa estar no grupo "
            "\"tangerina\":\n  sudo usermod -aG tangerina nobody\n\nDepois saia e entre na sessão de novo, para o "
            "grupo valer.\n");
  EXPECT_THAT(daemon->Pedidos(), IsEmpty());

  // A user the user database does not know: USER, but only together with a HOME.
  struct Caso {
    std::optional<std::string> usuario, casa;
    std::string nome;
  };
  // An empty HOME counts as a missing one, and an empty USER likewise. In each of those cases the
  // placeholder SEU_USUARIO appears, so the user is not handed a command with a wrong or blank
  // name.
  const Caso casos[] = {
      {"ana", dir, "ana"},      {"ana", "", "SEU_USUARIO"},         {"ana", std::nullopt, "SEU_USUARIO"},
      {"", dir, "SEU_USUARIO"}, {std::nullopt, dir, "SEU_USUARIO"},
  };
  for (const Caso& caso : casos) {
    auto ambiente = Ambiente();
    // Both are removed first so that nullopt really means an absent variable, not the value the
    // fixture supplies.
    ambiente.erase("USER");
    ambiente.erase("HOME");
    if (caso.usuario) ambiente["USER"] = *caso.usuario;
    if (caso.casa) ambiente["HOME"] = *caso.casa;
    r = teste::Rodar({"status"}, ambiente, "",
                     {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    // The newlines after the name pin its end: a longer name that merely starts the same way would
    // not match.
    EXPECT_THAT(r.erro, HasSubstr("  sudo usermod -aG tangerina " + caso.nome + "\n\n")) << caso.nome;
  }
}

// ---- daemon requests: status and desconectar -----------------------------------------------

TEST_F(Tangerina, StatusConectado) {
  // 3725 seconds are 1 h, 2 min and 5 s, shown as 1h02 with the seconds dropped. 1610612736 bytes
  // are 1.5 times 2^30, shown as 1,5 GB with a decimal comma.
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"São Paulo",)"
                                         R"("modo_dns":"resolv.conf direto","desde_segundos":3725,)"
                                         R"("recebido_bytes":1610612736})"));
  auto r = Rodar({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "conectado · São Paulo · há 1h02 · 1,5 GB recebidos\n");
  EXPECT_EQ(r.erro, "");
  // One request per run, and it carries nothing about the account.
  EXPECT_THAT(daemon->Pedidos(), ElementsAre(R"({"versao":1,"comando":"status"})"));

  Entrar();
  r = Rodar({"status", "--json"});
  // The e-mail is added from the local account file, not from the daemon. modo_dns was in the
  // daemon's answer but is not passed on.
  EXPECT_EQ(r.saida, R"({"ok":true,"situacao":"conectado","servidor":"São Paulo","desde_segundos":3725,)"
                     R"("recebido_bytes":1610612736,"email":"ana@example.com"})"
                     "\n");
}

TEST_F(Tangerina, StatusDesconectadoEmSuasVariantes) {
  auto r = Rodar({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  // Without an account the email key is absent, not empty.
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\"}\n");

  // A connection still being made is shown as disconnected, and its server name is not mentioned.
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectando","servidor":"Rio"})"));
  r = Rodar({"status"});
  EXPECT_EQ(r.saida, semConta);
  teste::EscreverArquivo(Conta(), "isto não é json");  // an unreadable account is no account
  r = Rodar({"status"});
  EXPECT_EQ(r.saida, semConta);
  Entrar();
  r = Rodar({"status"});
  EXPECT_EQ(r.status, 0);
  // Same daemon answer as before: the account alone removes the hint to sign in.
  EXPECT_EQ(r.saida, "desconectado\n");
}

TEST_F(Tangerina, RespostasRuinsDoServico) {
  // Only the start of the error is compared, since what follows can be detail from the parser or a
  // size.
  struct Caso {
    teste::Roteiro roteiro;
    std::string inicioDoErro;
  };
  // The second and third cases share a message: a version sent as a string is rejected like text
  // that is not JSON, not converted. The field of 70000 characters takes its line over the
  // client's size limit.
  const Caso casos[] = {
      {teste::Roteiro{"", true}, "EOF\n"},
      {teste::Roteiro{"isto não é json\n", false}, "não entendi a resposta do serviço: "},
      {teste::Roteiro{"{\"versao\":\"1\",\"ok\":true}\n", false}, "não entendi a resposta do serviço: "},
      {teste::Roteiro{"{\"versao\":1,\"detalhe\":\"" + std::string(70000, 'a') + "\"}\n", false},
       "mensagem grande demais ("},
      {teste::Linha(R"({"versao":1,"ok":false,"erro":"o serviço falhou <feio>"})"), "o serviço falhou <feio>\n"},
  };
  for (const Caso& caso : casos) {
    daemon->Definir("status", caso.roteiro);
    auto r = Rodar({"status"});
    EXPECT_EQ(r.status, 1) << caso.inicioDoErro;
    EXPECT_THAT(r.erro, StartsWith(caso.inicioDoErro));
    // Whatever the daemon sent, the user gets a single line of error.
    EXPECT_EQ(std::count(r.erro.begin(), r.erro.end(), '\n'), 1) << r.erro;
    EXPECT_EQ(r.saida, "");
    auto json = Rodar({"status", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_THAT(json.saida, StartsWith("{\"ok\":false,\"erro\":"));
    EXPECT_EQ(json.erro, "");
  }
  EXPECT_EQ(Rodar({"status", "--json"}).saida, "{\"ok\":false,\"erro\":\"o serviço falhou \\u003cfeio\\u003e\"}\n");

  // "ok" false without a text, and a response of another version, are answers like any other.
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":false})"));
  auto r = Rodar({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, semConta);
  daemon->Definir("status", teste::Linha(R"({"versao":7,"ok":true,"situacao":"desligado"})"));
  EXPECT_EQ(Rodar({"status"}).status, 0);
}

// The client asks for the state first and, when already off, never sends the desconectar command.
// The account plays no part: there is none here.
TEST_F(Tangerina, DesconectarJaDesligado) {
  auto r = Rodar({"desconectar"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "Você já está desconectado.\n");
  r = Rodar({"desconectar", "--json"});
  // The same JSON as after a real disconnection, so a script need not tell the two apart.
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\"}\n");
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "status"));
}

TEST_F(Tangerina, DesconectarEmQualquerOutraSituacao) {
  // Off is the state that skips the command; a failed or half-made connection is taken down as
  // well, since it may have left something behind.
  for (const char* situacao : {"conectado", "com problema", "conectando"}) {
    daemon->Definir("status", teste::Linha(std::string(R"({"versao":1,"ok":true,"situacao":")") + situacao + "\"}"));
    auto r = Rodar({"desconectar"});
    EXPECT_EQ(r.status, 0) << situacao;
    EXPECT_EQ(r.saida, "Desconectado. Sua conexão voltou ao normal.\n");
  }
  // The record grows over the three rounds. Each adds the state query and then the command, in
  // that order.
  EXPECT_THAT(daemon->Pedidos(),
              ElementsAre(R"({"versao":1,"comando":"status"})", R"({"versao":1,"comando":"desconectar"})",
                          R"({"versao":1,"comando":"status"})", R"({"versao":1,"comando":"desconectar"})",
                          R"({"versao":1,"comando":"status"})", R"({"versao":1,"comando":"desconectar"})"));

  // The state is still the last one of the loop, conectando, so this run does send the command.
  auto r = Rodar({"desconectar", "--json"});
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"desligado\"}\n");

  // The state answer has not changed, so the client reaches desconectar and must report the
  // daemon's refusal in the daemon's words.
  daemon->Definir("desconectar", teste::Linha(R"({"versao":1,"ok":false,"erro":"não deu para desligar"})"));
  r = Rodar({"desconectar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "não deu para desligar\n");
}

// ---- entrar and sair -------------------------------------------------------------------------

TEST_F(Tangerina, EntrarGuardaAConta) {
  // Blanks around the e-mail are trimmed, and those inside the code are removed too: " 123 456 "
  // is sent as 123456.
  auto r = Rodar({"entrar"}, "  ana@example.com \t\n 123 456 \n");
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.erro, "");
  // Input from a pipe is not echoed and the prompts end without a newline, so each prompt and the
  // text after it share a line.
  EXPECT_EQ(r.saida,
            "Qual é o e-mail da sua conta Tangerina? Enviamos um código de 6 dígitos para ana@example.com.\nEle vale "
            "por 10 minutos.\nCódigo: Pronto, você entrou como ana@example.com.\n");
  auto pedidos = api.Pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].metodo + " " + pedidos[0].alvo, "POST /v1/auth/codigo");
  EXPECT_EQ(pedidos[0].corpo, R"({"email":"ana@example.com"})");
  // No session exists yet, so the request carries no authorization.
  EXPECT_EQ(pedidos[0].autorizacao, "");
  EXPECT_EQ(pedidos[1].metodo + " " + pedidos[1].alvo, "POST /v1/auth/sessao");
  EXPECT_EQ(pedidos[1].corpo, R"({"codigo":"123456","email":"ana@example.com","plataforma":"linux"})");
  // Compares the whole file, which also shows that no aparelho_id is written before a device is
  // registered.
  EXPECT_EQ(teste::LerArquivo(Conta()),
            "{\n  \"token\": \"tok-novo\",\n  \"email\": \"ana@example.com\",\n  \"expira_em\": "
            "\"2027-01-02T03:04:05Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(Conta().c_str(), &st), 0);
  // The file holds the session token, so just its owner may read it. The mask keeps the permission
  // and special bits and drops the file type, which st_mode also contains.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir + "/config/tangerina").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The service answered: the daemon heard nothing of it.
  EXPECT_THAT(daemon->Pedidos(), IsEmpty());
}

TEST_F(Tangerina, EntrarNormalizaOCodigo) {
  // Blanks, dots, hyphens and a carriage return are dropped, but nothing is validated: an empty
  // code and one with letters are still sent, and the service decides.
  const std::pair<std::string, std::string> casos[] = {
      {"123-456", "123456"}, {"123.456", "123456"}, {" \t1 2-3.4 5 6\r", "123456"}, {"", ""}, {"abc 12", "abc12"},
  };
  for (const auto& [digitado, enviado] : casos) {
    auto r = Rodar({"entrar"}, "ana@example.com\n" + digitado + "\n");
    EXPECT_EQ(r.status, 0) << digitado;
    // Each run makes two requests, and the last one carries the code.
    EXPECT_EQ(api.Pedidos().back().corpo,
              R"({"codigo":")" + enviado + R"(","email":"ana@example.com","plataforma":"linux"})");
  }
}

TEST_F(Tangerina, EntrarDeNovoMantemOAparelho) {
  // The stored device belongs to this computer, not to the e-mail: signing in with another address
  // replaces the token, the e-mail and the expiry date but keeps ap-velho.
  teste::EscreverArquivo(Conta(), R"({"token":"velho","email":"outra@example.com","aparelho_id":"ap-velho"})");
  auto r = Rodar({"entrar", "--json"}, "ana@example.com\n123456\n");
  EXPECT_EQ(r.status, 0);
  // With --json the prompts still go to standard output, and the object follows the last one on
  // the same line.
  EXPECT_EQ(r.saida,
            "Qual é o e-mail da sua conta Tangerina? Enviamos um código de 6 dígitos para ana@example.com.\nEle vale "
            "por 10 minutos.\nCódigo: {\"ok\":true,\"email\":\"ana@example.com\"}\n");
  EXPECT_EQ(teste::LerArquivo(Conta()),
            "{\n  \"token\": \"tok-novo\",\n  \"email\": \"ana@example.com\",\n  \"expira_em\": "
            "\"2027-01-02T03:04:05Z\",\n  \"aparelho_id\": \"ap-velho\"\n}");
}

TEST_F(Tangerina, EntrarComEntradaRuimNaoChamaAApi) {
  // Only blanks: trimming leaves an empty e-mail, which is refused here instead of being sent.
  auto r = Rodar({"entrar"}, "   \n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "preciso do e-mail da sua conta\n");
  r = Rodar({"entrar"}, "ana@example.com");  // input ends before the line does
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, tangerina::errEntradaTerminou.Texto() + "\n");
  EXPECT_EQ(r.saida, "Qual é o e-mail da sua conta Tangerina? ");
  // Covers both runs above: neither may have caused a code to be mailed.
  EXPECT_THAT(api.Pedidos(), IsEmpty());

  // The e-mail line is complete, so the code is requested; the cut-off 123 must not be tried as a
  // code.
  r = Rodar({"entrar"}, "ana@example.com\n123");  // the code line never ends
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, tangerina::errEntradaTerminou.Texto() + "\n");
  EXPECT_THAT(api.Rotas(), ElementsAre("POST /v1/auth/codigo"));
  EXPECT_FALSE(std::filesystem::exists(Conta()));
}

TEST_F(Tangerina, EntrarComCodigoRecusadoNaoMexeNaConta) {
  Entrar("ap-1");
  const std::string antes = teste::LerArquivo(Conta());
  // The table of reported errors uses codigo_errado for this; both codes lead to the same message.
  api.Definir("POST /v1/auth/sessao", {401, R"({"erro":"codigo_invalido"})"});
  auto r = Rodar({"entrar"}, "bia@example.com\n000000\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, mensagem(api::ErrCodigoInvalido) + "\n");
  EXPECT_EQ(teste::LerArquivo(Conta()), antes);

  // A success without a token must count as a failure, or the working account would be overwritten
  // with one that cannot be used.
  api.Definir("POST /v1/auth/sessao", {200, R"({"expiraEm":"2027-01-02T03:04:05Z"})"});
  r = Rodar({"entrar"}, "bia@example.com\n000000\n");
  EXPECT_EQ(r.erro, "a API não devolveu o token da sessão\n");
  EXPECT_EQ(teste::LerArquivo(Conta()), antes);
}

// Leaving the account also takes down a connection that is up, as the daemon's record shows.
TEST_F(Tangerina, SairDesconectaAntes) {
  Entrar();
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectado"})"));
  auto r = Rodar({"sair"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "Você saiu da conta neste computador.\n");
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "desconectar"));
  auto pedidos = api.Pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].metodo + " " + pedidos[0].alvo, "DELETE /v1/auth/sessao");
  // The token comes from the account file, so the client has to read it before deleting the file.
  EXPECT_EQ(pedidos[0].autorizacao, "Bearer tok-guardado");
  EXPECT_EQ(pedidos[0].agente, "Tangerina-Linux/1.0");
  EXPECT_FALSE(std::filesystem::exists(Conta()));
}

TEST_F(Tangerina, SairSemServicoESemServidor) {
  // Neither the daemon nor the API cooperates, yet leaving must still succeed and delete the
  // account: what the user asked for is local.
  daemon.reset();
  api.Definir("DELETE /v1/auth/sessao", {500, ""});
  Entrar();
  auto r = Rodar({"sair"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida,
            "Você saiu da conta neste computador.\n(não consegui avisar o servidor; a sessão expira sozinha)\n");
  EXPECT_FALSE(std::filesystem::exists(Conta()));

  Entrar();
  r = Rodar({"sair", "--json"});
  EXPECT_EQ(r.status, 0);
  // JSON mode leaves out the remark about the server.
  EXPECT_EQ(r.saida, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(Conta()));

  r = Rodar({"sair"});  // nobody signed in any more
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, mensagem(conta::ErrSemConta) + "\n");
  // Two requests for three runs: without an account there is no session to end.
  EXPECT_EQ(api.Pedidos().size(), 2u);
}

TEST_F(Tangerina, SairNaoDesconectaQuemNaoEstaConectado) {
  Entrar();
  // Stricter than desconectar: that command also acts on conectando, while sair leaves such a
  // state alone.
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectando"})"));
  EXPECT_EQ(Rodar({"sair"}).status, 0);
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status"));
}

// ---- conectar ------------------------------------------------------------------------------

TEST_F(Tangerina, ConectarJaConectado) {
  Entrar();
  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"São Paulo",)"
                                         R"("desde_segundos":720})"));
  // The server wish is neither followed nor checked. No list is fetched, so the unknown br9 raises
  // no error. The 720 seconds are shown as 12min.
  auto r = Rodar({"conectar", "--servidor", "br9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida, "Você já está conectado — São Paulo, há 12min.\n");
  r = Rodar({"conectar", "--json"});
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"conectado\",\"servidor\":\"São Paulo\"}\n");
  EXPECT_THAT(api.Pedidos(), IsEmpty());
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "status"));
}

// The two halves fix the order of the checks: first the account, then the daemon, and the API
// after both. Nothing is registered with the service for a connection that could not be made.
TEST_F(Tangerina, ConectarSemServicoNaoChamaAApi) {
  Entrar();
  daemon.reset();
  auto r = Rodar({"conectar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, mensagem(tangerina::errServicoNaoEstaRodando) + "\n");
  EXPECT_THAT(api.Pedidos(), IsEmpty());

  teste::RemoverArvore(Conta());
  // The daemon is running again, so the missing account is the one possible cause of the failure
  // below.
  daemon.emplace();
  r = Rodar({"conectar"});
  EXPECT_EQ(r.erro, mensagem(conta::ErrSemConta) + "\n");
  EXPECT_THAT(daemon->Pedidos(), IsEmpty());
}

TEST_F(Tangerina, ConectarAchaORegistraEGuardaOAparelho) {
  // No device identifier is stored, which is what makes the client fetch the device list.
  Entrar();
  api.Definir(
      "GET /v1/servidores",
      {200, R"({"paises":[{"pais":"BR","cidades":[)"
            R"({"id":"srv-rj","cidade":"Rio","endereco":"br1.t.example","rede":"propria","peso":0.9},)"
            R"({"id":"srv-sp","cidade":"São Paulo","endereco":"br3.t.example","rede":"propria","peso":0.2}]}]})"});
  // The first entry has the right name but was removed; the second fails on the platform, which is
  // compared exactly. The third is chosen although its name is CAIXA and the host is caixa, so
  // names are compared without regard to case.
  api.Definir("GET /v1/aparelhos",
              {200, R"({"aparelhos":[{"id":"ap-removido","nome":"caixa","plataforma":"linux","status":"removido"},)"
                    R"({"id":"ap-outro","nome":"CAIXA","plataforma":"Linux","status":"ativo"},)"
                    R"({"id":"ap-achado","nome":"CAIXA","plataforma":"linux","status":"ativo"}]})"});
  api.Definir("POST /v1/aparelhos/rede-propria", {200, R"({"id":"ap-achado"})"});
  // Campinas appears nowhere in the server list, so finding it below proves that the city came
  // from the configuration.
  Configuracao("ap-achado", configuracaoCompleta, "Campinas");

  // The wish is matched with the first label of the address, ignoring case: BR3 finds
  // br3.t.example, whose identifier srv-sp then goes into the configuration request.
  auto r = Rodar({"conectar", "--servidor", "BR3"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Entrando pelo servidor de Campinas…\nConectado. Seu IP agora é brasileiro.\n");
  EXPECT_EQ(r.erro, "");

  EXPECT_THAT(api.Rotas(), ElementsAre("GET /v1/servidores", "GET /v1/aparelhos", "POST /v1/aparelhos/rede-propria",
                                       "GET /v1/aparelhos/ap-achado/rede-propria/configuracao?servidor=srv-sp"));
  for (const auto& p : api.Pedidos()) EXPECT_EQ(p.autorizacao, "Bearer tok-guardado") << p.alvo;
  // The public key is the one the daemon returned for chave, and the name is the host name. The
  // identifier found in the list tells the service to reuse that device.
  EXPECT_EQ(api.Pedidos()[2].corpo,
            R"({"aparelhoId":"ap-achado","chavePublica":"CHAVEPUB=","nome":"caixa","plataforma":"linux"})");
  EXPECT_THAT(daemon->Pedidos(),
              ElementsAre(R"({"versao":1,"comando":"status"})", R"({"versao":1,"comando":"chave"})",
                          R"({"versao":1,"comando":"conectar","conexao":{"chave_publica_servidor":"PUBSERV=",)"
                          R"("endpoint":"203.0.113.7:51820","endereco_interno":"10.8.0.2/32",)"
                          R"("resolvedor":"10.8.0.1","servidor":"Campinas"}})"));
  // The device identifier is added and the other fields stay as they were.
  EXPECT_EQ(teste::LerArquivo(Conta()),
            "{\n  \"token\": \"tok-guardado\",\n  \"email\": \"ana@example.com\",\n  \"expira_em\": "
            "\"2027-01-01T00:00:00Z\",\n  \"aparelho_id\": \"ap-achado\"\n}");
}

TEST_F(Tangerina, ConectarComAparelhoGuardado) {
  Entrar("ap-guardado");
  Configuracao("ap-guardado", configuracaoCompleta);
  // The service confirms the stored identifier, so there is nothing to save.
  api.Definir("POST /v1/aparelhos/rede-propria", {200, R"({"id":"ap-guardado"})"});
  // The inode is remembered because a file replaced by a new one gets another inode even with the
  // same text. The text is compared as well, for a change made in place.
  struct stat antes {};
  ASSERT_EQ(::stat(Conta().c_str(), &antes), 0);
  const std::string conteudo = teste::LerArquivo(Conta());

  auto r = Rodar({"conectar", "--json"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // The configuration says Rio, so the JSON does not take its server name from there.
  EXPECT_EQ(r.saida, "{\"ok\":true,\"situacao\":\"conectado\",\"servidor\":\"São Paulo\"}\n");
  EXPECT_THAT(api.Rotas(), ElementsAre("GET /v1/servidores", "POST /v1/aparelhos/rede-propria",
                                       "GET /v1/aparelhos/ap-guardado/rede-propria/configuracao?servidor=srv-sp"));
  EXPECT_THAT(api.Pedidos()[1].corpo, HasSubstr(R"("aparelhoId":"ap-guardado")"));
  struct stat depois {};
  ASSERT_EQ(::stat(Conta().c_str(), &depois), 0);
  EXPECT_EQ(depois.st_ino, antes.st_ino);  // not rewritten
  EXPECT_EQ(teste::LerArquivo(Conta()), conteudo);

  // The service hands out another identifier: that one is stored, and used from then on.
  api.Definir("POST /v1/aparelhos/rede-propria", {200, R"({"id":"ap-novo"})"});
  // Needed because the client asks for the configuration with the new identifier in the same run.
  Configuracao("ap-novo", configuracaoCompleta);
  r = Rodar({"conectar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_THAT(teste::LerArquivo(Conta()), HasSubstr("\"aparelho_id\": \"ap-novo\""));
  EXPECT_EQ(api.Rotas().back(), "GET /v1/aparelhos/ap-novo/rede-propria/configuracao?servidor=srv-sp");
}

TEST_F(Tangerina, ConectarSemNomeDeMaquinaESemListaDeAparelhos) {
  Entrar();
  // Failing to list the devices is not fatal: the client registers without an aparelhoId, as for a
  // new computer.
  api.Definir("GET /v1/aparelhos", {500, ""});
  Configuracao("ap-1", configuracaoCompleta);
  // The host name belongs to the whole sandbox, so it is put back right after the run; other tests
  // expect caixa.
  ASSERT_EQ(::sethostname("", 0), 0);
  auto r = Rodar({"conectar"});
  ::sethostname("caixa", 5);
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(api.Pedidos()[2].corpo, R"({"chavePublica":"CHAVEPUB=","nome":"Meu computador","plataforma":"linux"})");
}

TEST_F(Tangerina, ConectarComNomeDeMaquinaDoTamanhoMaximo) {
  Entrar();
  Configuracao("ap-1", configuracaoCompleta);
  // With its terminating zero this needs 65 bytes; a buffer of 64 would cut the name or leave it
  // unterminated.
  const std::string nome(64, 'm');  // HOST_NAME_MAX characters
  ASSERT_EQ(::sethostname(nome.data(), nome.size()), 0);
  auto r = Rodar({"conectar"});
  ::sethostname("caixa", 5);
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(api.Pedidos()[2].corpo, R"({"chavePublica":"CHAVEPUB=","nome":")" + nome + R"(","plataforma":"linux"})");
}

// Standard output that cannot be written: text for people is lost but the work is done and the
// command succeeds; JSON, which a script reads, fails the command.
TEST_F(Tangerina, SaidaQueNaoSeEscreve) {
  // The shell receives the client's path as $0 and its arguments as $@. exec replaces the shell,
  // so the exit status is the client's own. Writing to /dev/full fails with a disk-full error.
  const std::vector<std::string> paraDevFull = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  Entrar("ap-1");
  Configuracao("ap-1", configuracaoCompleta);
  struct Caso {
    std::vector<std::string> args;
    int status;
  };
  const Caso casos[] = {
      {{"status"}, 0}, {{"servidores"}, 0}, {{"conectar"}, 0}, {{"status", "--json"}, 1}, {{"servidores", "--json"}, 1},
  };
  for (const Caso& caso : casos) {
    auto r = teste::Rodar(caso.args, Ambiente(), "", paraDevFull);
    EXPECT_EQ(r.status, caso.status) << caso.args[0] << r.erro;
    EXPECT_EQ(r.erro, "") << caso.args[0];  // JSON mode reports on standard output, lost as well
  }
  // servidores adds nothing here; status, chave and conectar in the middle all come from the one
  // conectar run, which went through to the end.
  EXPECT_THAT(daemon->Comandos(), ElementsAre("status", "status", "chave", "conectar", "status"));

  // The prompts are lost too, but the answers are read and the account is saved.
  auto r = teste::Rodar({"entrar"}, Ambiente(), "bia@example.com\n123456\n", paraDevFull);
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_THAT(teste::LerArquivo(Conta()), HasSubstr("\"email\": \"bia@example.com\""));
}

TEST_F(Tangerina, ConectarCidadeMostrada) {
  Entrar("ap-1");
  api.Definir("POST /v1/aparelhos/rede-propria", {200, R"({"id":"ap-1"})"});
  // The configuration names no city, so the client falls back to the one in the server list.
  Configuracao("ap-1", configuracaoCompleta, "");
  auto r = Rodar({"conectar"});
  EXPECT_EQ(r.saida, "Entrando pelo servidor de São Paulo…\nConectado. Seu IP agora é brasileiro.\n");
  EXPECT_THAT(daemon->Pedidos().back(), HasSubstr(R"("servidor":"São Paulo"}})"));

  // Now the list has no city either. The text is left with a gap, and the request to the daemon
  // ends after resolvedor, without a servidor key.
  api.Definir("GET /v1/servidores",
              {200, R"({"paises":[{"pais":"BR","cidades":[{"id":"srv-sp","endereco":"br3","rede":"propria"}]}]})"});
  r = Rodar({"conectar"});
  EXPECT_EQ(r.saida, "Entrando pelo servidor de …\nConectado. Seu IP agora é brasileiro.\n");
  EXPECT_THAT(daemon->Pedidos().back(), HasSubstr(R"("resolvedor":"10.8.0.1"}})"));
}

TEST_F(Tangerina, ConectarFalhas) {
  Entrar("ap-1");
  struct Caso {
    std::string nome;
    // Called after the defaults are restored, so each case changes one thing. The lambdas reach
    // daemon through the fixture and so find the daemon created for their round.
    std::function<void()> preparar;
    std::string erro;
    // Shows where conectar stopped: conectar itself is missing unless the daemon was asked to
    // bring the connection up.
    std::vector<std::string> comandos;  // what the daemon received
    std::vector<std::string> args = {"conectar"};
  };
  // In order of how far the command gets: the daemon's key, the server list, the registration, the
  // configuration and finally the daemon's own attempt. The incomplete configuration lacks two
  // fields, and one message names both.
  const Caso casos[] = {
      {"sem chave",
       [&] { daemon->Definir("chave", teste::Linha(R"({"versao":1,"ok":true})")); },
       "o serviço não devolveu a chave deste computador\n",
       {"status", "chave"}},
      {"chave com erro",
       [&] { daemon->Definir("chave", teste::Linha(R"({"versao":1,"ok":false,"erro":"wg faltando"})")); },
       "wg faltando\n",
       {"status", "chave"}},
      {"lista vazia",
       [&] {
         api.Definir("GET /v1/servidores", {200, R"({"paises":[]})"});
       },
       "nenhum servidor disponível para a sua conta agora\n",
       {"status", "chave"}},
      {"servidor que não há",
       [] {},
       "não achei o servidor \"br9\"; veja a lista com \"tangerina servidores\"\n",
       {"status", "chave"},
       {"conectar", "--servidor", "br9"}},
      {"sem assinatura",
       [&] {
         // A different code from the 402 in the table of reported errors, with the same message.
         api.Definir("GET /v1/servidores", {402, R"({"erro":"sem_assinatura"})"});
       },
       mensagem(api::ErrSemAssinatura) + "\n",
       {"status", "chave"}},
      {"sessão vencida",
       [&] {
         api.Definir("GET /v1/servidores", {401, ""});
       },
       mensagem(api::ErrNaoAutenticado) + "\n",
       {"status", "chave"}},
      {"chave em outra conta",
       [&] {
         api.Definir("POST /v1/aparelhos/rede-propria", {409, R"({"erro":"chave_publica_em_uso"})"});
       },
       mensagem(comum::Erro::De(api::ErroDaApi{409, "chave_publica_em_uso"})) + "\n",
       {"status", "chave"}},
      {"limite",
       [&] {
         // The limit in the body is carried into the error, so the expected message is built with
         // the same 2.
         api.Definir("POST /v1/aparelhos/rede-propria", {409, R"({"erro":"limite_de_aparelhos","limite":2})"});
       },
       mensagem(comum::Erro::De(api::LimiteDeAparelhos{2})) + "\n",
       {"status", "chave"}},
      {"configuração incompleta",
       [&] { Configuracao("ap-1", "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nPublicKey = PUBSERV=\n"); },
       "a configuração recebida não tem DNS, Endpoint\n",
       {"status", "chave"}},
      {"serviço não sobe",
       [&] {
         // The daemon's text is shown as it came; the situacao beside it is not.
         daemon->Definir(
             "conectar",
             teste::Linha(
                 R"({"versao":1,"ok":false,"erro":"subir a interface: exit status 2","situacao":"com problema"})"));
       },
       "subir a interface: exit status 2\n",
       {"status", "chave", "conectar"}},
  };
  for (const Caso& caso : casos) {
    // A new daemon empties the command record and drops the previous case's answers. The API is
    // shared by all rounds, so its three answers are set again below.
    daemon.reset();
    daemon.emplace();
    api.Definir(
        "GET /v1/servidores",
        {200, R"({"paises":[{"pais":"BR","cidades":[{"id":"srv-sp","cidade":"São Paulo","rede":"propria"}]}]})"});
    api.Definir("POST /v1/aparelhos/rede-propria", {200, R"({"id":"ap-1"})"});
    Configuracao("ap-1", configuracaoCompleta);
    const std::string conta = teste::LerArquivo(Conta());
    caso.preparar();
    auto r = Rodar(caso.args);
    EXPECT_EQ(r.status, 1) << caso.nome;
    EXPECT_EQ(r.erro, caso.erro) << caso.nome;
    EXPECT_EQ(daemon->Comandos(), caso.comandos) << caso.nome;
    // A failure leaves the account as it was. Cases that get past registration receive ap-1, the
    // identifier already stored.
    EXPECT_EQ(teste::LerArquivo(Conta()), conta) << caso.nome;
  }
}

// ---- servidores ------------------------------------------------------------------------------

// Names, cities, countries, codes and messages from the service or the daemon reach a terminal
// with their control and bidi characters escaped; JSON carries them exactly.
TEST_F(Tangerina, TextoDeForaNaoComandaOTerminal) {
  Entrar();
  // U+009B is a control character outside ASCII and U+202E reverses the text direction; both must
  // be caught along with the ASCII controls.
  api.Definir("GET /v1/servidores",
              {200, R"({"paises":[{"pais":"B\u009bR","cidades":[)"
                    R"({"id":"s","cidade":"Rio\u001b]0;x\u0007\r\b","endereco":"a\u202eb.x","rede":"p","peso":1}]}]})"});
  auto r = Rodar({"servidores"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // Padding counts the escaped text: the first name takes 8 characters and gets 3 spaces, filling
  // the column of 11. The place is longer than its column, so a single space separates it from the
  // next.
  EXPECT_EQ(r.saida,
            "SERVIDOR   LOCAL                 SITUAÇÃO\n"
            "a\\u202eb   Rio\\x1b]0;x\\a\\r\\b, B\\u009bR no ar\n");
  r = Rodar({"servidores", "--json"});
  // JSON requires escapes below U+0020, so the others go out as plain UTF-8: c2 9b and e2 80 ae.
  // They sit in ordinary literals because raw ones do not process escapes.
  EXPECT_EQ(r.saida, R"([{"id":"s","pais":"B)" "\xc2\x9b" R"(R","cidade":"Rio\u001b]0;x\u0007\r\b","endereco":"a)"
                     "\xe2\x80\xae" R"(b.x","rede":"p","peso":1}])" "\n");

  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"A\u202eB\u001b[2J",)"
                                         R"("desde_segundos":5,"recebido_bytes":0})"));
  r = Rodar({"status"});
  EXPECT_EQ(r.saida, "conectado · A\\u202eB\\x1b[2J · há 5s · 0 B recebidos\n");
  r = Rodar({"status", "--json"});
  // A count of zero bytes is shown in text but left out of the JSON.
  EXPECT_EQ(r.saida, R"({"ok":true,"situacao":"conectado","servidor":"A)" "\xe2\x80\xae" R"(B\u001b[2J",)"
                     R"("desde_segundos":5,"email":"ana@example.com"})" "\n");

  daemon->Definir("status", teste::Linha(R"({"versao":1,"ok":false,"erro":"falhou\r\u001b[31m\u0085 aqui\nde novo"})"));
  r = Rodar({"status"});
  // The newline survives, since messages may span lines, but the carriage return is escaped: it
  // would let later text overwrite the start of the line.
  EXPECT_EQ(r.erro, "falhou\\r\\x1b[31m\\u0085 aqui\nde novo\n");
  r = Rodar({"status", "--json"});
  EXPECT_EQ(r.saida, R"({"ok":false,"erro":"falhou\r\u001b[31m)" "\xc2\x85" R"( aqui\nde novo"})" "\n");

  // The support code is text from the service as well, and is escaped inside the client's own
  // message.
  api.Definir("GET /v1/servidores", {503, R"({"erro":"x\u001b[2J"})"});
  r = Rodar({"servidores"});
  EXPECT_EQ(r.erro, "Algo deu errado aqui do nosso lado.\n\nSe continuar, mande este código para o suporte: x\\x1b[2J\n");
}

TEST_F(Tangerina, ServidoresEmTextoEJson) {
  Entrar();
  // Covers the gaps a list can have: srv-x has no country and takes BR from its group, while srv-y
  // has neither country nor address. The weights 0.1 and 0.15 fall on either side of the limit for
  // a full server.
  api.Definir("GET /v1/servidores",
              {200, R"({"paises":[{"pais":"BR","cidades":[)"
                    R"({"id":"srv-sp","cidade":"São Paulo","endereco":"br3.t.example","rede":"propria","peso":0.1},)"
                    R"({"id":"srv-x","pais":"","cidade":"Curitiba","endereco":"br5","rede":"parceira","peso":1}]},)"
                    R"({"pais":"","cidades":[{"id":"srv-y","cidade":"Lugar <&>","rede":"x","peso":0.15}]}]})"});
  auto r = Rodar({"servidores"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // With no address, the name is made from the city: Lugar <&> becomes lugar-<&>. Columns are
  // counted in characters, not bytes, so the ã in São Paulo does not shift the last one.
  EXPECT_EQ(r.saida,
            "SERVIDOR   LOCAL                 SITUAÇÃO\n"
            "br3        São Paulo, BR         cheio\n"
            "br5        Curitiba, BR          no ar\n"
            "lugar-<&>  Lugar <&>             no ar\n");
  r = Rodar({"servidores", "--json"});
  EXPECT_EQ(r.status, 0);
  // JSON keeps the missing address as an empty string instead of the name made up for the table,
  // but it does include the country taken from the group.
  EXPECT_EQ(
      r.saida,
      R"([{"id":"srv-sp","pais":"BR","cidade":"São Paulo","endereco":"br3.t.example","rede":"propria","peso":0.1},)"
      R"({"id":"srv-x","pais":"BR","cidade":"Curitiba","endereco":"br5","rede":"parceira","peso":1},)"
      R"({"id":"srv-y","pais":"","cidade":"Lugar \u003c\u0026\u003e","endereco":"","rede":"x","peso":0.15}])"
      "\n");
  EXPECT_EQ(api.Pedidos().back().autorizacao, "Bearer tok-guardado");

  // A null list stays null in JSON and is not turned into an empty array; the table is then just
  // its heading.
  api.Definir("GET /v1/servidores", {200, R"({"paises":null})"});
  EXPECT_EQ(Rodar({"servidores", "--json"}).saida, "null\n");
  EXPECT_EQ(Rodar({"servidores"}).saida, "SERVIDOR   LOCAL                 SITUAÇÃO\n");
}

// With no token to send, the command stops before making a request.
TEST_F(Tangerina, ServidoresSemContaNaoChamaAApi) {
  auto r = Rodar({"servidores"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, mensagem(conta::ErrSemConta) + "\n");
  EXPECT_THAT(api.Pedidos(), IsEmpty());
}

}  // namespace
