/*
 * Exercises each api::Cliente operation over real HTTP against a server inside the test process,
 * checking both what was sent and how the answer is read. A test scripts the next answer with
 * Responder, makes the call, then inspects the recorded request. Answers stay in force until
 * replaced and recorded requests accumulate, so the order of calls within a test matters. The last
 * two tests cover functions that need no server: the short code of a Servidor and the search for
 * this machine's device.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "api/api.hpp"
#include "api/servidor_falso.hpp"

namespace {

using namespace std::chrono_literals;
using teste::Ambiente;
using teste::ServidorFalso;

// Computes a fresh deadline on every use, so each call gets its own ten seconds instead of sharing
// one budget across a test.
api::Prazo prazo() {
  return std::chrono::steady_clock::now() + 10s;
}

// Members initialise in declaration order, and that order is required: the server must be
// listening before its URL goes into TANGERINA_API, and the variable must be set before
// api::Novo() takes its base from it.
class Operacoes : public ::testing::Test {
 protected:
  ServidorFalso servidor;
  // The base ends in a slash, yet the tests expect targets such as "/v1/auth/codigo", so joining
  // base and path must not produce a double slash.
  Ambiente amb{"TANGERINA_API", (servidor.Url() + "/").c_str()};
  api::Cliente cliente = api::Novo();

  // Usable only while the test has made a single call, since the server never clears its list.
  // With no request it records a failure and returns an empty one, so back() is not called on an
  // empty vector.
  teste::PedidoRecebido unico() {
    auto p = servidor.Pedidos();
    EXPECT_EQ(p.size(), 1u);
    return p.empty() ? teste::PedidoRecebido{} : p.back();
  }
};

TEST_F(Operacoes, PedirCodigoEnviaOEmailComoVeioESemToken) {
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.PedirCodigo(prazo(), " Ana@Exemplo.com "));
  auto p = unico();
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.alvo, "/v1/auth/codigo");
  // The address goes out untouched: neither the surrounding blanks nor the capitals are
  // normalised.
  EXPECT_EQ(p.corpo, R"({"email":" Ana@Exemplo.com "})");
  EXPECT_EQ(p.cabecalhos.count("Authorization"), 0u);
}

TEST_F(Operacoes, SessaoEnviaOCodigoELeTokenEExpiracao) {
  servidor.Responder({200, R"({"token":"t-1","expiraEm":"2026-03-04T05:06:07.25-03:00","extra":1})"});
  auto s = cliente.Sessao(prazo(), "a@b.c", "012345");
  ASSERT_TRUE(s) << s.error().Texto();
  auto p = unico();
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.alvo, "/v1/auth/sessao");
  // Bodies are compared as text, so the alphabetical key order is part of the expectation.
  EXPECT_EQ(p.corpo, R"({"codigo":"012345","email":"a@b.c","plataforma":"linux"})");
  EXPECT_EQ(s->Token, "t-1");
  // Writing the instant back gives the same text, so both the fraction .25 and the offset -03:00
  // must survive parsing; converting to UTC would fail here.
  EXPECT_EQ(comum::EscreverRfc3339(s->ExpiraEm), "2026-03-04T05:06:07.25-03:00");
}

// An expiry that is absent, not a date, impossible (30 February) or empty does not fail the login:
// the token is still returned and the instant is left at zero.
TEST_F(Operacoes, SessaoComExpiracaoIlegivelFicaComInstanteZero) {
  for (std::string corpo : {R"({"token":"t"})", R"({"token":"t","expiraEm":"amanhã"})",
                            R"({"token":"t","expiraEm":"2026-02-30T00:00:00Z"})", R"({"token":"t","expiraEm":""})"}) {
    servidor.Responder({200, corpo});
    auto s = cliente.Sessao(prazo(), "a@b.c", "1");
    ASSERT_TRUE(s) << corpo;
    EXPECT_EQ(s->Token, "t");
    EXPECT_TRUE(s->ExpiraEm.Zero()) << corpo;
  }
}

TEST_F(Operacoes, SessaoSemTokenFalha) {
  // All three answers carry status 200, so success is decided by a non-empty token, not by the
  // status alone.
  for (std::string corpo : {"", "{}", R"({"token":"","expiraEm":"2026-03-04T05:06:07Z"})"}) {
    servidor.Responder({200, corpo});
    auto s = cliente.Sessao(prazo(), "a@b.c", "1");
    ASSERT_FALSE(s) << corpo;
    EXPECT_EQ(s.error().Texto(), "a API não devolveu o token da sessão");
  }
  // A refusal keeps its own error and is not replaced by the missing-token message.
  servidor.Responder({401, R"({"erro":"codigo_expirado"})"});
  auto s = cliente.Sessao(prazo(), "a@b.c", "1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(comum::eh(s.error(), api::ErrCodigoExpirado));
}

TEST_F(Operacoes, SairApagaASessaoComOToken) {
  cliente.DefinirToken("tok");
  servidor.Responder({204, ""});
  ASSERT_TRUE(cliente.Sair(prazo()));
  auto p = unico();
  EXPECT_EQ(p.metodo, "DELETE");
  EXPECT_EQ(p.alvo, "/v1/auth/sessao");
  EXPECT_EQ(p.corpo, "");
  EXPECT_EQ(p.cabecalhos.find("Authorization")->second, "Bearer tok");
}

// Flattens the countries into one list. s1 has no "pais" and inherits BR from its group, s2 keeps
// its own AR, and s3 inherits CL. PT without "cidades" and US with an empty list add nothing,
// which leaves three entries.
TEST_F(Operacoes, ServidoresJuntaAsCidadesDosPaisesNaOrdem) {
  servidor.Responder({200, R"({"paises":[
      {"pais":"BR","cidades":[
        {"id":"s1","cidade":"São Paulo","endereco":"br1.exemplo","rede":"propria","peso":1.5},
        {"id":"s2","pais":"AR","cidade":"Rio","endereco":"br2.exemplo","peso":2}]},
      {"pais":"PT"},
      {"pais":"US","cidades":[]},
      {"pais":"CL","cidades":[{"id":"s3"}]}]})"});
  auto lista = cliente.Servidores(prazo());
  ASSERT_TRUE(lista) << lista.error().Texto();
  auto p = unico();
  EXPECT_EQ(p.metodo, "GET");
  EXPECT_EQ(p.alvo, "/v1/servidores");
  ASSERT_EQ(lista->size(), 3u);
  EXPECT_EQ((*lista)[0].ID, "s1");
  EXPECT_EQ((*lista)[0].Pais, "BR");
  EXPECT_EQ((*lista)[0].Cidade, "São Paulo");
  EXPECT_EQ((*lista)[0].Rede, "propria");
  EXPECT_EQ((*lista)[0].Peso, 1.5);
  EXPECT_EQ((*lista)[1].Pais, "AR");
  EXPECT_EQ((*lista)[1].Peso, 2.0);
  EXPECT_EQ((*lista)[2].ID, "s3");
  EXPECT_EQ((*lista)[2].Pais, "CL");

  // A missing, empty or null list, and even an empty body, all count as success with no servers.
  for (std::string vazio : {"{}", R"({"paises":[]})", R"({"paises":null})", ""}) {
    servidor.Responder({200, vazio});
    auto l = cliente.Servidores(prazo());
    ASSERT_TRUE(l) << vazio;
    EXPECT_TRUE(l->empty()) << vazio;
  }
  // The body is empty, so ErrSemAssinatura has to come from the status 402 alone.
  servidor.Responder({402, ""});
  auto falha = cliente.Servidores(prazo());
  ASSERT_FALSE(falha);
  EXPECT_TRUE(comum::eh(falha.error(), api::ErrSemAssinatura));
}

TEST_F(Operacoes, AparelhosMantemAOrdemDaResposta) {
  // "b" comes before "a", so sorting the result would be noticed. The second object has only an id
  // and must still be accepted.
  servidor.Responder(
      {200, R"({"aparelhos":[{"id":"b","nome":"x","plataforma":"linux","status":"ativo","rede":"r"},{"id":"a"}]})"});
  auto lista = cliente.Aparelhos(prazo());
  ASSERT_TRUE(lista);
  // Has to run before the second Aparelhos call below, which would raise the recorded count to
  // two.
  EXPECT_EQ(unico().alvo, "/v1/aparelhos");
  ASSERT_EQ(lista->size(), 2u);
  EXPECT_EQ((*lista)[0].ID, "b");
  EXPECT_EQ((*lista)[0].Status, "ativo");
  EXPECT_EQ((*lista)[0].Rede, "r");
  EXPECT_EQ((*lista)[1].ID, "a");
  servidor.Responder({200, "{}"});
  lista = cliente.Aparelhos(prazo());
  ASSERT_TRUE(lista);
  EXPECT_TRUE(lista->empty());
}

TEST_F(Operacoes, RegistrarAparelhoSoEnviaOIdQuandoConhecido) {
  servidor.Responder({200, R"({"id":"novo-1"})"});
  auto id = cliente.RegistrarAparelho(prazo(), "meu-pc", "CHAVE+/=", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "novo-1");
  // No new answer is scripted, so this call receives the earlier one again; what matters is the
  // request it sends, checked below as p[1].
  id = cliente.RegistrarAparelho(prazo(), "meu-pc", "CHAVE+/=", "velho-9");
  ASSERT_TRUE(id);
  // An answer without an id is not an error: the caller gets an empty string.
  servidor.Responder({200, "{}"});
  id = cliente.RegistrarAparelho(prazo(), "meu-pc", "CHAVE+/=", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");

  // This is a copy taken after three calls, so the refused call further down does not change it.
  // An empty last argument leaves "aparelhoId" out of the body entirely instead of sending it
  // blank.
  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].metodo, "POST");
  EXPECT_EQ(p[0].alvo, "/v1/aparelhos/rede-propria");
  EXPECT_EQ(p[0].corpo, R"({"chavePublica":"CHAVE+/=","nome":"meu-pc","plataforma":"linux"})");
  EXPECT_EQ(p[1].corpo, R"({"aparelhoId":"velho-9","chavePublica":"CHAVE+/=","nome":"meu-pc","plataforma":"linux"})");

  // The limit travels inside a typed error. comum::como yields null for another type, hence the
  // ASSERT before its Limite is read.
  servidor.Responder({409, R"({"erro":"limite_de_aparelhos","limite":2})"});
  id = cliente.RegistrarAparelho(prazo(), "meu-pc", "k", "");
  ASSERT_FALSE(id);
  ASSERT_NE(comum::como<api::LimiteDeAparelhos>(id.error()), nullptr);
  EXPECT_EQ(comum::como<api::LimiteDeAparelhos>(id.error())->Limite, 2);
}

// Reserved characters in an id must not change the shape of the URL: unencoded, the '/' in
// "ap/1?a" would add a path segment and its '?' would start the query early. The "/base" prefix is
// kept in front of "/v1".
TEST(Configuracao, IdsVaoCodificadosNoCaminho) {
  // In these raw literals \n is a JSON escape of two characters, so Conteudo holds real line
  // breaks only after decoding.
  const std::string corpo = R"({"conteudo":"[Interface]\nAddress = 10.0.0.2/32\n",)"
                            R"("servidor":{"pais":"BR","cidade":"Recife","endereco":"br9.exemplo","id":"x"}})";
  // ServidorCru answers a single connection, so this test can make just one call. Content-Length
  // is computed from corpo and follows any change to it.
  teste::ServidorCru cru("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(corpo.size()) + "\r\n\r\n" + corpo);
  Ambiente amb("TANGERINA_API", (cru.Url() + "/base").c_str());
  auto cliente = api::Novo();
  auto c = cliente.Configuracao(prazo(), "ap/1?a", "srv/2?b=c&d");
  ASSERT_TRUE(c) << c.error().Texto();
  EXPECT_EQ(cru.LinhaDePedido(),
            "GET /base/v1/aparelhos/ap%2F1%3Fa/rede-propria/configuracao?servidor=srv%2F2%3Fb%3Dc%26d HTTP/1.1");
  EXPECT_EQ(c->Conteudo, "[Interface]\nAddress = 10.0.0.2/32\n");
  EXPECT_EQ(c->Servidor.Pais, "BR");
  EXPECT_EQ(c->Servidor.Cidade, "Recife");
  EXPECT_EQ(c->Servidor.Endereco, "br9.exemplo");
}

TEST_F(Operacoes, ConfiguracaoComIdsQueNaoCabemNumaURLVaiCodificadaEFalhaComOErroDaApi) {
  // A blank, a '/' or a byte that is not ASCII travel encoded; valid ids as they are.
  servidor.Responder({404, R"({"erro":"aparelho_desconhecido"})"});
  // The bytes c3 a3 are "ã" in UTF-8 and are encoded one by one, giving s%C3%A3o.
  auto c = cliente.Configuracao(prazo(), "ap 1/x", "s\xc3\xa3o");
  ASSERT_FALSE(c);
  EXPECT_EQ(unico().alvo, "/v1/aparelhos/ap%201%2Fx/rede-propria/configuracao?servidor=s%C3%A3o")
      << c.error().Texto();
  c = cliente.Configuracao(prazo(), "ap-1_A.b~", "srv-sp");
  ASSERT_FALSE(c);
  // Two requests are recorded by now, so the latest is taken directly instead of through unico().
  EXPECT_EQ(servidor.Pedidos().back().alvo, "/v1/aparelhos/ap-1_A.b~/rede-propria/configuracao?servidor=srv-sp");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Texto(), "api 404 aparelho_desconhecido");
}

// A non-empty address decides the code by itself: the text before its first dot, in its original
// case, even if that is empty, as with ".sem-rotulo". Otherwise the city is used, in lower case
// beyond ASCII too, with each blank turned into a hyphen, so two blanks give "--". The ID,
// unchanged, is the last resort.
TEST(Codigo, VemDaPrimeiraRegraQueSeAplica) {
  struct Caso {
    api::Servidor s;
    std::string codigo;
  };
  const std::vector<Caso> casos = {
      {{"id", "BR", "São Paulo", "br3.tangerina.exemplo", "", 0}, "br3"},
      {{"id", "BR", "São Paulo", "BR3", "", 0}, "BR3"},
      {{"id", "BR", "São Paulo", ".sem-rotulo", "", 0}, ""},
      {{"id", "BR", "São Paulo", "", "", 0}, "são-paulo"},
      {{"id", "BR", "ÉVORA DO  SUL", "", "", 0}, "évora-do--sul"},
      {{"Id-Misto", "BR", "", "", "", 0}, "Id-Misto"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.s.Codigo(), c.codigo) << c.s.Endereco << "/" << c.s.Cidade;
}

// Names are compared ignoring case, but platform and status must match exactly. Here 1 is skipped
// as removed and 2 because "Linux" is not "linux"; 3 is returned before 4 is considered.
TEST(AparelhoDestaMaquina, EhOPrimeiroAparelhoLinuxDoNomeQueNaoFoiRemovido) {
  std::vector<api::Aparelho> lista = {
      {"1", "ÁRVORE", "linux", "removido", ""},
      {"2", "Árvore", "Linux", "ativo", ""},
      {"3", "árvore", "linux", "ativo", ""},
      {"4", "árvore", "linux", "ativo", ""},
  };
  EXPECT_EQ(api::AparelhoDestaMaquina(lista, "ÁrVoRe"), std::optional<std::string>("3"));
  // Accents count, so "arvore" does not find "árvore".
  EXPECT_EQ(api::AparelhoDestaMaquina(lista, "arvore"), std::nullopt);
  // Case is ignored one character at a time: "ß" does not expand to "SS", while the title-case "ǅ"
  // in the next check does match "ǆ". That check also shows that "Removido" with a capital is not
  // taken as removed.
  EXPECT_EQ(api::AparelhoDestaMaquina({{"k", "Straße", "linux", "", ""}}, "STRASSE"), std::nullopt);
  EXPECT_EQ(api::AparelhoDestaMaquina({{"k", "ǅ", "linux", "Removido", ""}}, "ǆ"), std::optional<std::string>("k"));
  EXPECT_EQ(api::AparelhoDestaMaquina({}, "x"), std::nullopt);
}

}  // namespace
