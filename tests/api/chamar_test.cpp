#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "api/api.hpp"
#include "api/servidor_falso.hpp"

namespace {

using namespace std::chrono_literals;
using teste::Ambiente;
using teste::Resposta;
using teste::ServidorFalso;

api::Prazo daquiA(std::chrono::milliseconds d = 10s) {
  return std::chrono::steady_clock::now() + d;
}

// A short name for what an error is, so a table can say what it expects.
std::string tipoDoErro(const comum::Erro& e) {
  if (comum::eh(e, api::ErrSemRede)) return "ErrSemRede";
  if (comum::eh(e, api::ErrNaoAutenticado)) return "ErrNaoAutenticado";
  if (comum::eh(e, api::ErrCodigoInvalido)) return "ErrCodigoInvalido";
  if (comum::eh(e, api::ErrCodigoExpirado)) return "ErrCodigoExpirado";
  if (comum::eh(e, api::ErrSemAssinatura)) return "ErrSemAssinatura";
  if (comum::eh(e, api::ErrExcessoDePedidos)) return "ErrExcessoDePedidos";
  if (auto* l = comum::como<api::LimiteDeAparelhos>(e)) return "LimiteDeAparelhos " + std::to_string(l->Limite);
  if (auto* a = comum::como<api::ErroDaApi>(e))
    return "ErroDaApi " + std::to_string(a->Status) + " [" + a->Codigo + "]";
  return "outro: " + e.Texto();
}

class Chamar : public ::testing::Test {
 protected:
  ServidorFalso servidor;
  Ambiente api{"TANGERINA_API", servidor.Url().c_str()};
};

TEST_F(Chamar, StatusDeFalhaViramOErroDoSeuTipo) {
  struct Caso {
    int status;
    std::string corpo;
    std::string tipo;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {401, R"({"erro":"codigo_expirado"})", "application/json", "ErrCodigoExpirado"},
      {401, R"({"erro":"codigo_invalido"})", "application/json", "ErrCodigoInvalido"},
      {401, R"({"erro":"codigo"})", "application/json", "ErrCodigoInvalido"},
      {401, R"({"erro":"codigo_expirado_x"})", "application/json", "ErrCodigoInvalido"},
      {401, R"({"erro":"Codigo_expirado"})", "application/json", "ErrNaoAutenticado"},
      {401, R"({"erro":"sessao_expirada"})", "application/json", "ErrNaoAutenticado"},
      {401, R"({"ERRO":"codigo_expirado"})", "application/json", "ErrCodigoExpirado"},
      {401, "", "application/json", "ErrNaoAutenticado"},
      {401, "<html><body>401 codigo</body></html>", "text/html", "ErrNaoAutenticado"},
      {402, R"({"erro":"codigo_expirado"})", "application/json", "ErrSemAssinatura"},
      {409, R"({"erro":"limite_de_aparelhos","limite":3})", "application/json", "LimiteDeAparelhos 3"},
      {409, R"({"limite":7,"erro":"limite_de_aparelhos"})", "application/json", "LimiteDeAparelhos 7"},
      {409, R"({"erro":"limite_de_aparelhos"})", "application/json", "LimiteDeAparelhos 0"},
      {409, R"({"erro":"chave_publica_em_uso","limite":3})", "application/json",
       "ErroDaApi 409 [chave_publica_em_uso]"},
      {409, R"({"erro":"Limite_de_aparelhos"})", "application/json", "ErroDaApi 409 [Limite_de_aparelhos]"},
      {429, "", "application/json", "ErrExcessoDePedidos"},
      {500, "", "application/json", "ErroDaApi 500 []"},
      {503, "<html>manutenção</html>", "text/html", "ErroDaApi 503 []"},
      {400, R"({"erro":"pedido_ruim","limite":"muitos"})", "application/json", "ErroDaApi 400 [pedido_ruim]"},
      {404, R"({"erro":42})", "application/json", "ErroDaApi 404 []"},
  };
  auto cliente = api::Novo();
  for (const auto& c : casos) {
    servidor.Responder({c.status, c.corpo, c.tipo});
    api::Aparelho saida;
    auto r = cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida);
    ASSERT_FALSE(r) << c.status << " " << c.corpo;
    EXPECT_EQ(tipoDoErro(r.error()), c.esperado) << c.status << " " << c.corpo;
  }
}

TEST_F(Chamar, ErrosTipadosMostramSeusTextosESaoReconhecidosAtravesDeEnvoltorios) {
  auto cliente = api::Novo();
  servidor.Responder({500, ""});
  auto r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "api 500 ");
  servidor.Responder({409, R"({"erro":"limite_de_aparelhos","limite":5})"});
  r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "limite de 5 aparelhos");
  // Recognised through a wrapping, as the commands see them.
  auto envolvido = comum::Erro::Envolver("registrar o aparelho", r.error());
  ASSERT_NE(comum::como<api::LimiteDeAparelhos>(envolvido), nullptr);
}

TEST_F(Chamar, StatusDeSucessoSoPreenchemASaidaComCorpoQueSeDecodifica) {
  auto cliente = api::Novo();
  const api::Aparelho intocado{"id-antes", "nome-antes", "", "", ""};
  struct Caso {
    Resposta resposta;
    bool comSaida;
    std::string erroComeca;  // empty: success
    std::string idDepois;
  };
  const std::vector<Caso> casos = {
      {{200, R"({"ID":"a1","Nome":"pc","outro":[1,2]})"}, true, "", "a1"},
      {{200, ""}, true, "", "id-antes"},
      {{204, ""}, true, "", "id-antes"},
      {{200, "null"}, true, "", "id-antes"},
      {{200, "<html>ok</html>", "text/html"}, true, "resposta inesperada da API: ", "id-antes"},
      {{200, "<html>ok</html>", "text/html"}, false, "", "id-antes"},
      {{200, R"({"id":5})"}, true, "resposta inesperada da API: ", "id-antes"},
      {{200, R"({"id":"a1"} x)"}, true, "resposta inesperada da API: ", "id-antes"},
      {{302, R"({"id":"redir"})"}, true, "", "redir"},
      {{304, ""}, true, "", "id-antes"},
  };
  for (const auto& c : casos) {
    servidor.Responder(c.resposta);
    api::Aparelho saida = intocado;
    auto r = c.comSaida ? cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida)
                        : cliente.chamar(daquiA(), "GET", "/v1/x");
    if (c.erroComeca.empty()) {
      EXPECT_TRUE(r) << c.resposta.status << " " << c.resposta.corpo << ": " << r.error().Texto();
    } else {
      ASSERT_FALSE(r) << c.resposta.corpo;
      EXPECT_TRUE(r.error().Texto().starts_with(c.erroComeca)) << r.error().Texto();
      EXPECT_GT(r.error().Texto().size(), c.erroComeca.size()) << "the decoder's own text follows";
      EXPECT_NE(r.error().Causa(), nullptr) << "the decoder's failure stays attached";
    }
    EXPECT_EQ(saida.ID, c.idDepois) << c.resposta.corpo;
  }
}

TEST_F(Chamar, RespostasSaoLidasAteUmMebibyte) {
  auto cliente = api::Novo();
  auto corpoDe = [&](std::size_t total) {
    std::string s = R"({"id":")";
    s.append(total - s.size() - 2, 'a');
    s += "\"}";
    return s;
  };
  servidor.Responder({200, corpoDe(api::MaximoDaResposta)});
  api::Aparelho saida;
  auto r = cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(saida.ID.size(), api::MaximoDaResposta - 9);

  servidor.Responder({200, corpoDe(api::MaximoDaResposta + 1)});
  saida = {};
  r = cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Texto().starts_with("resposta inesperada da API: ")) << r.error().Texto();
  EXPECT_TRUE(saida.ID.empty());

  // A failure answer that is cut still gives its status.
  servidor.Responder({401, std::string(3 << 20, ' ')});
  r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrNaoAutenticado");
}

std::set<std::string> nomesDosCabecalhos(const teste::PedidoRecebido& p) {
  std::set<std::string> nomes;
  for (const auto& [k, v] : p.cabecalhos) nomes.insert(comum::Minusculas(k));
  return nomes;
}

TEST_F(Chamar, CabecalhosSaoSoOsQueAChamadaPrecisa) {
  auto cliente = api::Novo();
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.chamar(daquiA(), "GET", "/v1/a"));
  ASSERT_TRUE(cliente.chamar(daquiA(), "POST", "/v1/b", api::Corpo{{"email", "x@y"}}));
  cliente.DefinirToken("tok-123");
  ASSERT_TRUE(cliente.chamar(daquiA(), "DELETE", "/v1/c"));
  ASSERT_TRUE(cliente.chamar(daquiA(), "POST", "/v1/d", api::Corpo{}));

  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].metodo, "GET");
  EXPECT_EQ(nomesDosCabecalhos(p[0]), (std::set<std::string>{"host", "user-agent"}));
  EXPECT_EQ(p[1].metodo, "POST");
  EXPECT_EQ(nomesDosCabecalhos(p[1]), (std::set<std::string>{"host", "user-agent", "content-type", "content-length"}));
  EXPECT_EQ(p[1].cabecalhos.find("Content-Type")->second, "application/json");
  EXPECT_EQ(p[2].metodo, "DELETE");
  EXPECT_EQ(nomesDosCabecalhos(p[2]), (std::set<std::string>{"host", "user-agent", "authorization"}));
  EXPECT_EQ(p[2].cabecalhos.find("Authorization")->second, "Bearer tok-123");
  EXPECT_EQ(p[3].corpo, "{}");
  EXPECT_EQ(nomesDosCabecalhos(p[3]),
            (std::set<std::string>{"host", "user-agent", "content-type", "content-length", "authorization"}));
  for (const auto& pedido : p) EXPECT_EQ(pedido.cabecalhos.find("User-Agent")->second, "Tangerina-Linux/1.0");
}

TEST_F(Chamar, CorpoEhCompactoComChavesEmOrdemEEscapes) {
  auto cliente = api::Novo();
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.chamar(daquiA(), "POST", "/v1/x",
                             api::Corpo{{"z", "1"}, {"a", "<b>&</b>"}, {"M", "é \"q\"\n"}, {"aa", ""}}));
  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].corpo, R"({"M":"é \"q\"\n","a":"\u003cb\u003e\u0026\u003c/b\u003e","aa":"","z":"1"})");
}

TEST_F(Chamar, PrazoVencidoNaoEnviaNada) {
  auto cliente = api::Novo();
  servidor.Responder({200, R"({"id":"x"})"});
  api::Aparelho saida;
  auto r = cliente.chamar(std::chrono::steady_clock::now() - 1ms, "POST", "/v1/x", api::Corpo{{"a", "b"}}, saida);
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede");
  EXPECT_EQ(r.error().Texto(), "sem rede");
  EXPECT_TRUE(servidor.Pedidos().empty());
  EXPECT_TRUE(saida.ID.empty());
}

TEST_F(Chamar, PrazoCortaUmaRespostaLenta) {
  auto cliente = api::Novo();
  servidor.Responder({200, R"({"id":"tarde"})", "application/json", 1500ms});
  auto antes = std::chrono::steady_clock::now();
  api::Aparelho saida;
  auto r = cliente.chamar(daquiA(300ms), "GET", "/v1/x", std::nullopt, saida);
  auto levou = std::chrono::steady_clock::now() - antes;
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede");
  EXPECT_LT(levou, 1200ms);
  EXPECT_TRUE(saida.ID.empty());
}

TEST(ChamarSemServidor, EnderecosInalcancaveisOuNaoSuportadosSaoSemRede) {
  ServidorFalso servidor;
  const std::string porta = std::to_string(servidor.Porta());
  for (const std::string& base :
       std::vector<std::string>{"ftp://127.0.0.1:" + porta, "file:///etc", "127.0.0.1:" + porta, "//127.0.0.1:" + porta,
                                "gopher://127.0.0.1:" + porta, "http://127.0.0.1:1"}) {
    Ambiente amb("TANGERINA_API", base.c_str());
    auto cliente = api::Novo();
    auto r = cliente.chamar(daquiA(), "GET", "/v1/servidores");
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede") << base;
  }
  EXPECT_TRUE(servidor.Pedidos().empty());
  // The scheme is not case-sensitive.
  Ambiente amb("TANGERINA_API", ("HTTP://127.0.0.1:" + porta).c_str());
  auto cliente = api::Novo();
  EXPECT_TRUE(cliente.chamar(daquiA(), "GET", "/v1/servidores"));
}

TEST(ChamarSemServidor, RespostaCujoCabecalhoNuncaTerminaNaoEhResposta) {
  // A status line alone is not an answer: the connection dropped before the head was complete,
  // so nothing was accepted or refused.
  for (const std::string& cru : {std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"),
                                 std::string("HTTP/1.1 401 Unauthorized\r\n"), std::string("HTTP/1.1 204 No Content")}) {
    teste::ServidorCru servidor(cru);
    Ambiente amb("TANGERINA_API", servidor.Url().c_str());
    auto cliente = api::Novo();
    auto r = cliente.chamar(daquiA(), "DELETE", "/v1/auth/sessao");
    ASSERT_FALSE(r) << cru;
    EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede") << cru;
  }
  // A complete head followed by a body that breaks off is an answer, judged on what arrived.
  teste::ServidorCru servidor("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"erro\":\"codigo_expirado\"}");
  Ambiente amb("TANGERINA_API", servidor.Url().c_str());
  auto r = api::Novo().chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrCodigoExpirado");
}

TEST(ChamarSemServidor, SucessoCujoCorpoParaNoMeioEhSemRede) {
  // The head came whole, then the connection dropped before the body was: what arrived is not
  // what the service sent, so it is neither decoded nor taken as an empty answer.
  for (const std::string& cru :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"conteudo\":\"[Interface]\\nAddress = 10.8.0.2/32"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"conteudo\":\"[In\r\n")}) {
    teste::ServidorCru servidor(cru);
    Ambiente amb("TANGERINA_API", servidor.Url().c_str());
    auto r = api::Novo().Configuracao(daquiA(), "ap-1", "srv-1");
    ASSERT_FALSE(r) << cru;
    EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede") << cru;
  }
}

TEST(ChamarSemServidor, EnderecoBaseVemDoAmbiente) {
  {
    Ambiente amb("TANGERINA_API", nullptr);
    EXPECT_EQ(api::Novo().Base(), api::UrlPadrao);
  }
  {
    Ambiente amb("TANGERINA_API", "");
    EXPECT_EQ(api::Novo().Base(), api::UrlPadrao);
  }
  {
    Ambiente amb("TANGERINA_API", "http://exemplo.test///");
    EXPECT_EQ(api::Novo().Base(), "http://exemplo.test");
  }
  // Written out, so that a changed host or path shows here rather than in a user's browser.
  EXPECT_EQ(api::UrlPadrao, "https://api.tangerinavpn.com.br");
  EXPECT_EQ(api::PaginaDosPlanos, "https://www.tangerinavpn.com.br/pt-br/planos/");
  EXPECT_EQ(api::PaginaDaConta, "https://www.tangerinavpn.com.br/pt-br/conta/");
}

TEST(ChamarSemServidor, CaminhoDaBaseFicaEOCaminhoEhAcrescentadoSemMudanca) {
  ServidorFalso servidor;
  Ambiente amb("TANGERINA_API", (servidor.Url() + "/raiz/api///").c_str());
  auto cliente = api::Novo();
  EXPECT_EQ(cliente.Base(), servidor.Url() + "/raiz/api");
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.chamar(daquiA(), "GET", "/v1/a/../b?x=1&y=/z"));
  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].alvo, "/raiz/api/v1/a/../b?x=1&y=/z");
}

TEST_F(Chamar, RedirecionamentoSemFimNaoEhResposta) {
  auto cliente = api::Novo();
  servidor.Responder({301, "", "application/json", 0ms, servidor.Url() + "/v1/x"});
  auto r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede");
  EXPECT_GT(servidor.Pedidos().size(), 5u) << "redirects are followed, up to a limit";
}

TEST_F(Chamar, ChamadasDeUmClienteDividemUmaConexao) {
  servidor.Responder({200, R"({"id":"x"})"});
  auto cliente = api::Novo();
  for (int i = 0; i < 4; ++i) {
    api::Aparelho saida;
    ASSERT_TRUE(cliente.chamar(daquiA(), i % 2 ? "POST" : "GET", "/v1/x",
                               i % 2 ? std::optional(api::Corpo{{"i", "1"}}) : std::nullopt, saida));
  }
  // A failure status does not cost the connection either.
  servidor.Responder({401, R"({"erro":"x"})"});
  ASSERT_FALSE(cliente.chamar(daquiA(), "GET", "/v1/x"));
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.chamar(daquiA(), "DELETE", "/v1/x"));
  auto outro = api::Novo();
  ASSERT_TRUE(outro.chamar(daquiA(), "GET", "/v1/x"));

  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 7u);
  std::set<int> portas;
  for (std::size_t i = 0; i < 6; ++i) portas.insert(p[i].portaRemota);
  EXPECT_EQ(portas.size(), 1u) << "every call of one client on one connection";
  EXPECT_NE(p[6].portaRemota, p[0].portaRemota) << "another client has its own";
}

TEST_F(Chamar, TokenNuncaApareceNumErroNemNumCabecalhoInseguro) {
  const std::string token = "tok-secreto-8f3a";
  auto cliente = api::Novo();
  cliente.DefinirToken(token);
  std::vector<comum::Erro> erros;
  for (Resposta r : {Resposta{401, ""}, Resposta{500, "{\"erro\":\"x\"}"}, Resposta{200, "nao json"}}) {
    servidor.Responder(r);
    api::Aparelho saida;
    auto res = cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida);
    ASSERT_FALSE(res);
    erros.push_back(res.error());
  }
  auto r = cliente.chamar(std::chrono::steady_clock::now() - 1s, "GET", "/v1/x");
  ASSERT_FALSE(r);
  erros.push_back(r.error());
  for (const auto& e : erros) {
    for (const comum::Erro* c = &e; c != nullptr; c = c->Causa()) {
      EXPECT_EQ(c->Texto().find(token), std::string::npos) << c->Texto();
    }
  }

  // A token that would end the header line and start another is never sent.
  auto antes = servidor.Pedidos().size();
  cliente.DefinirToken("abc\r\nX-Injetado: 1");
  r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede");
  EXPECT_EQ(servidor.Pedidos().size(), antes);
}

}  // namespace

namespace {

TEST(ChamarSemServidor, ProxyDoAmbienteEhUsado) {
  ServidorFalso proxy;
  proxy.Responder({200, R"({"id":"via-proxy"})"});
  Ambiente p1("http_proxy", proxy.Url().c_str());
  Ambiente p2("no_proxy", nullptr);
  Ambiente p3("NO_PROXY", nullptr);
  // A loopback address where nothing listens: a call that skipped the proxy is refused here and
  // never looks a name up or leaves the machine.
  Ambiente api("TANGERINA_API", "http://127.0.0.2:1/raiz");
  auto cliente = api::Novo();
  api::Aparelho saida;
  auto r = cliente.chamar(daquiA(), "GET", "/v1/x", std::nullopt, saida);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(saida.ID, "via-proxy");
  auto p = proxy.Pedidos();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].alvo, "http://127.0.0.2:1/raiz/v1/x");
}

}  // namespace

namespace {

// A call that gets no answer turns, once for the client, to the plan it was given; when the plan
// says the service can be reached now, the call is made again. Answers of any status, and a
// deadline already gone, are no reason to ask.
TEST(ChamarSemServidor, SemRespostaPerguntaOPlanoUmaVezERepeteAChamada) {
  // A port taken but not yet listening: a connection is refused at once, until the plan opens it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  Ambiente amb("TANGERINA_API", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());

  auto cliente = api::Novo();
  int perguntas = 0;
  std::thread atendente;
  cliente.AoFicarSemResposta([&](api::Cliente&) {
    ++perguntas;
    if (::listen(fd, 1) != 0) return false;
    atendente = std::thread([fd] {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::string pedido;
      char buf[1024];
      while (pedido.find("\r\n\r\n") == std::string::npos) {
        ssize_t lido = ::read(c, buf, sizeof buf);
        if (lido <= 0) break;
        pedido.append(buf, static_cast<std::size_t>(lido));
      }
      const std::string resposta = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, resposta.data(), resposta.size());
      ::close(c);
    });
    return true;
  });
  auto r = cliente.chamar(daquiA(), "GET", "/v1/x");
  EXPECT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(perguntas, 1);
  atendente.join();
  ::close(fd);

  // Asked once already: the next call without an answer simply fails.
  r = cliente.chamar(daquiA(), "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tipoDoErro(r.error()), "ErrSemRede");
  EXPECT_EQ(perguntas, 1);

  ServidorFalso servidor;
  servidor.Responder({503, R"({"erro":"manutencao"})"});
  Ambiente outro("TANGERINA_API", servidor.Url().c_str());
  auto respondido = api::Novo();
  respondido.AoFicarSemResposta([&](api::Cliente&) { return ++perguntas, true; });
  EXPECT_EQ(tipoDoErro(respondido.chamar(daquiA(), "GET", "/v1/x").error()), "ErroDaApi 503 [manutencao]");
  auto vencido = respondido.chamar(std::chrono::steady_clock::now() - 1s, "GET", "/v1/x");
  EXPECT_EQ(tipoDoErro(vencido.error()), "ErrSemRede");
  EXPECT_EQ(perguntas, 1);
  EXPECT_EQ(servidor.Pedidos().size(), 1u);
}

}  // namespace
