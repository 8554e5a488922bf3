// Requests and answers: exact encodings, tolerant reading, the version check.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "apoio/memoria.hpp"
#include "protocolo/protocolo.hpp"

using namespace protocolo;
using apoio::EscritorDeMemoria;
using apoio::FonteDeMemoria;

namespace {

// Checks the JSON lines of Pedido and Resposta by running the library's writers and readers over
// in-memory streams. pedidoDe and respostaDe put a text behind a buffered reader and hand back the
// parse result, error included, while escrito goes the other way and returns the text that
// Escrever produced. The tests compare that text with exact literals, feed literals to the
// readers, or chain both directions. Each helper call builds its own source or writer, so no bytes
// carry over between cases.
comum::Resultado<Pedido> pedidoDe(std::string linha) {
  FonteDeMemoria fonte(std::move(linha));
  LeitorBufferizado leitor(fonte);
  return LerPedido(leitor);
}

// Differs from pedidoDe only in the final call, LerResposta, which accepts a version that
// LerPedido would refuse.
comum::Resultado<Resposta> respostaDe(std::string linha) {
  FonteDeMemoria fonte(std::move(linha));
  LeitorBufferizado leitor(fonte);
  return LerResposta(leitor);
}

// The checks inside are EXPECT, not ASSERT, because a fatal gtest assertion can only be used in a
// function returning void. After a failed write the caller therefore still gets whatever the
// writer holds, and its own comparison runs too.
template <class R>
std::string escrito(const R& registro) {
  EscritorDeMemoria escritor;
  auto r = Escrever(escritor, registro);
  EXPECT_TRUE(r);
  EXPECT_EQ(escritor.chamadas, 1);  // the whole line in one write
  return escritor.escrito;
}

}  // namespace

TEST(Mensagens, CodificacoesExatas) {
  // "ok" is written even when false, while the members left at their defaults produce no key at
  // all.
  Resposta minima;
  minima.Versao = 1;
  EXPECT_EQ(escrito(minima), "{\"versao\":1,\"ok\":false}\n");

  Pedido status;
  status.Versao = 1;
  status.Comando = "status";
  EXPECT_EQ(escrito(status), "{\"versao\":1,\"comando\":\"status\"}\n");

  Pedido conectar;
  conectar.Versao = 1;
  conectar.Comando = "conectar";
  // The last field, Servidor, is empty, so the expected text ends at "resolvedor" with no
  // "servidor" key.
  conectar.Conexao = Conexao{"Q0hBVkU=", "[2001:db8::1]:51820", "10.8.0.2/32", "10.8.0.1", ""};
  EXPECT_EQ(
      escrito(conectar),
      "{\"versao\":1,\"comando\":\"conectar\",\"conexao\":{\"chave_publica_servidor\":\"Q0hBVkU=\","
      "\"endpoint\":\"[2001:db8::1]:51820\",\"endereco_interno\":\"10.8.0.2/32\",\"resolvedor\":\"10.8.0.1\"}}\n");
  conectar.Conexao->Servidor = "São Paulo <1> & co";
  EXPECT_NE(escrito(conectar).find(R"("resolvedor":"10.8.0.1","servidor":"São Paulo \u003c1\u003e \u0026 co"}})"),
            std::string::npos);

  // The members of the blocked state, left empty, keep every earlier answer as it was.
  Resposta cheia{1, true, "e", "conectado", "sp", "resolvconf", 42, "d", "chave", 7, "", {}, false};
  EXPECT_EQ(escrito(cheia),
            "{\"versao\":1,\"ok\":true,\"erro\":\"e\",\"situacao\":\"conectado\",\"servidor\":\"sp\","
            "\"modo_dns\":\"resolvconf\",\"desde_segundos\":42,\"detalhe\":\"d\",\"chave_publica\":\"chave\","
            "\"recebido_bytes\":7}\n");
  // The three members filled in here must come after "recebido_bytes", in this order, with the
  // earlier keys unchanged.
  cheia.Api = "https://api.exemplo";
  cheia.Enderecos = {"203.0.113.7", "2001:db8::7"};
  cheia.Bloqueado = true;
  EXPECT_EQ(escrito(cheia),
            "{\"versao\":1,\"ok\":true,\"erro\":\"e\",\"situacao\":\"conectado\",\"servidor\":\"sp\","
            "\"modo_dns\":\"resolvconf\",\"desde_segundos\":42,\"detalhe\":\"d\",\"chave_publica\":\"chave\","
            "\"recebido_bytes\":7,\"api\":\"https://api.exemplo\",\"enderecos\":[\"203.0.113.7\",\"2001:db8::7\"],"
            "\"bloqueado\":true}\n");
}

// "servico" asked and answered, blocked and not; "status" carries "bloqueado" only while blocked.
TEST(Mensagens, ServicoEBloqueado) {
  Pedido servico;
  servico.Versao = 1;
  servico.Comando = Texto(Comando::Servico);
  EXPECT_EQ(escrito(servico), "{\"versao\":1,\"comando\":\"servico\"}\n");

  Resposta livre;
  livre.Versao = 1;
  livre.Ok = true;
  livre.Api = "https://api.tangerinavpn.com.br";
  EXPECT_EQ(escrito(livre), "{\"versao\":1,\"ok\":true,\"api\":\"https://api.tangerinavpn.com.br\"}\n");
  // Starts as a copy of the unblocked answer, so the address list is the only difference between
  // the two encodings.
  Resposta bloqueada = livre;
  bloqueada.Enderecos = {"203.0.113.7", "2001:db8::7"};
  EXPECT_EQ(escrito(bloqueada),
            "{\"versao\":1,\"ok\":true,\"api\":\"https://api.tangerinavpn.com.br\","
            "\"enderecos\":[\"203.0.113.7\",\"2001:db8::7\"]}\n");
  auto lida = respostaDe(escrito(bloqueada));
  ASSERT_TRUE(lida) << lida.error().Texto();
  EXPECT_EQ(lida->Api, "https://api.tangerinavpn.com.br");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(lida->Enderecos, (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
  // Addresses alone do not imply the flag; it stays false when the key is absent from the line.
  EXPECT_FALSE(lida->Bloqueado);

  Resposta status;
  status.Versao = 1;
  status.Ok = true;
  status.Situacao = "desligado";
  status.ModoDNS = "resolv.conf direto";
  status.DesdeSegundos = 9;
  const std::string semBloqueio =
      "{\"versao\":1,\"ok\":true,\"situacao\":\"desligado\","
      "\"modo_dns\":\"resolv.conf direto\",\"desde_segundos\":9}\n";
  EXPECT_EQ(escrito(status), semBloqueio);
  status.Bloqueado = true;
  // Drops the final two characters, the closing brace and the line feed, then adds the new member
  // and closes again: a line ending in :9} becomes one ending in :9,"bloqueado":true}.
  const std::string comBloqueio = semBloqueio.substr(0, semBloqueio.size() - 2) + ",\"bloqueado\":true}\n";
  EXPECT_EQ(escrito(status), comBloqueio);
  auto lido = respostaDe(comBloqueio);
  ASSERT_TRUE(lido);
  EXPECT_TRUE(lido->Bloqueado);
  EXPECT_FALSE(respostaDe(semBloqueio)->Bloqueado);

  // Values of another type reject the answer, as for any member.
  for (const char* ruim :
       {R"({"versao":1,"ok":true,"bloqueado":"sim"})", R"({"versao":1,"ok":true,"enderecos":"1.2.3.4"})"}) {
    EXPECT_FALSE(respostaDe(ruim)) << ruim;
  }
}

TEST(Mensagens, EscritaQueFalhaDevolveOErroDoEscritor) {
  const comum::Erro quebrou{"broken pipe"};
  // A writer built with an error fails with it, and Escrever must pass that same error on so that
  // callers can still match it with comum::eh.
  EscritorDeMemoria escritor(quebrou);
  auto r = Escrever(escritor, Resposta{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), quebrou));
}

TEST(Mensagens, PedidoLidoSemCaixaComChavesExtrasESemLf) {
  // Keys match in any letter case and unknown ones are skipped, nested values included. The
  // connection appears twice under different spellings and the two objects merge: the second adds
  // "resolvedor" without clearing the endpoint and server set by the first.
  auto p = pedidoDe(
      R"({"VERSAO":1,"Comando":"conectar","extra":[1,{"x":null}],"CONEXAO":{"Endpoint":"h:1","SERVIDOR":"Rio"},)"
      R"("conexao":{"resolvedor":"10.0.0.1"}})");
  ASSERT_TRUE(p) << p.error().Texto();
  EXPECT_EQ(p->Comando, "conectar");
  ASSERT_TRUE(p->Conexao);
  EXPECT_EQ(p->Conexao->Endpoint, "h:1");
  EXPECT_EQ(p->Conexao->Servidor, "Rio");
  EXPECT_EQ(p->Conexao->Resolvedor, "10.0.0.1");

  // An explicit null counts as no connection, not as a value of the wrong type.
  auto semConexao = pedidoDe("{\"versao\":1,\"comando\":\"status\",\"conexao\":null}\n");
  ASSERT_TRUE(semConexao);
  EXPECT_FALSE(semConexao->Conexao);
}

TEST(Mensagens, PedidosRecusados) {
  const std::string versoes =
      "o programa e o serviço do Tangerina estão em versões diferentes ({} e 1). Atualize os dois e tente de novo";
  struct Caso {
    std::string linha;
    std::string erro;  // exact text, or the prefix when it ends with ": "
  };
  // A missing "versao" is reported as version 0, and -1 is shown as it came. The other rows fail
  // in decoding: an empty line, wrong types, a second value after the first, and 10000 nested
  // arrays that must end in an error.
  const Caso casos[] = {
      {"{\"comando\":\"status\"}\n", fmt::format(fmt::runtime(versoes), 0)},
      {"{\"versao\":2,\"comando\":\"status\"}\n", fmt::format(fmt::runtime(versoes), 2)},
      {"{\"versao\":-1}\n", fmt::format(fmt::runtime(versoes), -1)},
      {"\n", "não entendi a mensagem: "},
      {"{\"versao\":\"1\",\"comando\":\"status\"}\n", "não entendi a mensagem: "},
      {"[1]\n", "não entendi a mensagem: "},
      {"{\"versao\":1}{}\n", "não entendi a mensagem: "},
      {std::string(10000, '[') + "\n", "não entendi a mensagem: "},
      {"{\"versao\":1,\"conexao\":\"texto\"}\n", "não entendi a mensagem: "},
  };
  for (const auto& c : casos) {
    // Keeps the trace short: the line of 10000 brackets is cut to 60 characters, and shorter lines
    // appear whole.
    SCOPED_TRACE(c.linha.substr(0, 60));
    auto p = pedidoDe(c.linha);
    ASSERT_FALSE(p);
    // The version texts end in "tente de novo" and are compared whole; the decoding texts end in
    // ": " and only need to match as a prefix.
    if (c.erro.ends_with(": ")) {
      EXPECT_TRUE(p.error().Texto().starts_with(c.erro)) << p.error().Texto();
      EXPECT_GT(p.error().Texto().size(), c.erro.size());  // the decoder says what was wrong
    } else {
      EXPECT_EQ(p.error().Texto(), c.erro);
    }
  }
}

TEST(Mensagens, FimDoFluxoAntesDeQualquerByteNaoEhErroDeDecodificacao) {
  // Contrast with the lone line feed in PedidosRecusados: that is an empty message and fails to
  // decode, whereas no bytes at all gives the plain end of stream, without a decoding prefix.
  auto p = pedidoDe("");
  ASSERT_FALSE(p);
  EXPECT_TRUE(comum::eh(p.error(), ErrFimDoFluxo));
  EXPECT_EQ(p.error().Texto(), "EOF");
  auto r = respostaDe("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "EOF");
}

TEST(Mensagens, RespostaComQualquerVersao) {
  // The version is missing, then 9, then 1 under another letter case, and the second line also
  // lacks its line feed.
  for (const char* linha : {"{\"ok\":true}\n", "{\"versao\":9,\"ok\":true}", "{\"Versao\":1,\"OK\":true,\"x\":1}\n"}) {
    SCOPED_TRACE(linha);
    auto r = respostaDe(linha);
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_TRUE(r->Ok);
  }
  // The line feed sits in a separate ordinary literal because a raw string would hold a backslash
  // and an n instead.
  auto completa = respostaDe(
      R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"SP","desde_segundos":3725,"recebido_bytes":1610612736})"
      "\n");
  ASSERT_TRUE(completa);
  EXPECT_EQ(completa->Situacao, "conectado");
  EXPECT_EQ(completa->DesdeSegundos, 3725);
  EXPECT_EQ(completa->RecebidoBytes, 1610612736);

  // A wrong type is still refused here, with a prefix different from the one used for requests.
  auto ruim = respostaDe("{\"versao\":1,\"ok\":\"sim\"}\n");
  ASSERT_FALSE(ruim);
  EXPECT_TRUE(ruim.error().Texto().starts_with("não entendi a resposta do serviço: ")) << ruim.error().Texto();
}

TEST(Mensagens, IdaEVolta) {
  Pedido p;
  // Uses the library's own constant, since LerPedido refuses a request whose version does not
  // match.
  p.Versao = VersaoDoProtocolo;
  p.Comando = "conectar";
  p.Conexao = Conexao{"k", "vpn.exemplo:51820", "10.0.0.2/32", "10.0.0.1", "Fortaleza"};
  EscritorDeMemoria escritor;
  ASSERT_TRUE(Escrever(escritor, p));
  auto lido = pedidoDe(escritor.escrito);
  ASSERT_TRUE(lido) << lido.error().Texto();
  EXPECT_EQ(lido->Comando, p.Comando);
  ASSERT_TRUE(lido->Conexao);
  EXPECT_EQ(lido->Conexao->Endpoint, "vpn.exemplo:51820");
  EXPECT_EQ(lido->Conexao->Servidor, "Fortaleza");
}

// The texts on the wire, each value both ways; any other text (another case, a near spelling) is
// none, so the daemon answers it as an unknown command.
TEST(Mensagens, TextosDeComandosESituacoes) {
  const std::pair<Comando, const char*> comandos[] = {
      {Comando::Status, "status"},     {Comando::Diagnostico, "diagnostico"}, {Comando::Chave, "chave"},
      {Comando::Conectar, "conectar"}, {Comando::Desconectar, "desconectar"}, {Comando::Servico, "servico"},
      {Comando::Fora, "fora"}};
  for (auto [comando, texto] : comandos) {
    EXPECT_EQ(Texto(comando), texto);
    EXPECT_EQ(ComandoDoTexto(texto), comando) << texto;
  }
  // Nothing is trimmed or folded: a trailing space, a capital letter or an accent is enough to
  // give no command.
  for (const char* outro : {"", "Status", "status ", "diagnóstico", "serviço"})
    EXPECT_EQ(ComandoDoTexto(outro), std::nullopt);

  const std::pair<Situacao, const char*> situacoes[] = {{Situacao::Desligado, "desligado"},
                                                        {Situacao::Conectando, "conectando"},
                                                        {Situacao::Conectado, "conectado"},
                                                        {Situacao::Desligando, "desligando"},
                                                        {Situacao::ComProblema, "com problema"}};
  for (auto [situacao, texto] : situacoes) {
    EXPECT_EQ(Texto(situacao), texto);
    EXPECT_EQ(SituacaoDoTexto(texto), situacao) << texto;
  }
  // "com_problema" fails because the text on the wire has a space, not an underscore.
  for (const char* outro : {"", "desconectado", "com_problema"}) EXPECT_EQ(SituacaoDoTexto(outro), std::nullopt);
}
