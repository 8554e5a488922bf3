/*
 * Takes the JSON binding through both directions. `MembrosJson` ties each key to a struct member,
 * `Decodificar` fills the sample structs from text, and `Codificar` writes them back from the same
 * declaration. The remaining tests work on the `Valor` tree underneath, parsed by `Analisar` or
 * built by hand and then written compact or indented. Expected strings are compared whole, so a
 * change to the sample structs or to their member order changes them too.
 */
#include <gtest/gtest.h>

#include "comum/comum.hpp"

namespace amostra {
struct Interno {
  std::string nome;
  std::int64_t numero = 0;
};
// Lives beside `Interno` so that argument-dependent lookup on `Tipo<Interno>` can reach it.
inline auto MembrosJson(comum::json::Tipo<Interno>) {
  using namespace comum::json;
  // Tuple order is output order. `OmitirVazio` drops a zero `numero`: `{"x", 0}` is written as
  // `{"nome":"x"}`.
  return std::tuple(Membro("nome", &Interno::nome), Membro("numero", &Interno::numero, OmitirVazio));
}

struct Registro {
  std::int64_t versao = 0;
  std::string texto;
  bool ok = false;
  double real = 0;
  // Optional, so that an absent object differs from one whose fields are all empty.
  std::optional<Interno> interno;
  std::vector<std::string> lista;
  // A sorted map makes the written key order independent of insertion: "z" then "a" comes out as
  // "a", "z".
  std::map<std::string, std::string> mapa;
};
inline auto MembrosJson(comum::json::Tipo<Registro>) {
  using namespace comum::json;
  // `versao` and `ok` carry no `OmitirVazio`, so they are written even when zero or false. The
  // tests that expect `"ok":false` depend on it.
  return std::tuple(Membro("versao", &Registro::versao), Membro("texto", &Registro::texto, OmitirVazio),
                    Membro("ok", &Registro::ok), Membro("real", &Registro::real, OmitirVazio),
                    Membro("interno", &Registro::interno, OmitirVazio), Membro("lista", &Registro::lista, OmitirVazio),
                    Membro("mapa", &Registro::mapa, OmitirVazio));
}
}  // namespace amostra

using amostra::Registro;
using comum::json::Codificar;
using comum::json::Decodificar;

TEST(Json, LeituraSemCaixaUltimoValorVenceEDesconhecidosIgnorados) {
  // The two raw strings join into one document. It ends in a space and a line feed, which must not
  // count as trailing garbage.
  auto r = Decodificar<Registro>(
      R"({"VERSAO":1,"Texto":"a","extra":{"x":[1,2]},"texto":"b","TEXTO":null,"Interno":{"Nome":"n"},)"
      R"("interno":{"numero":7},"lista":["x","y"],"mapa":{"b":"2","a":"1"}} )"
      "\n");
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(r->versao, 1);
  EXPECT_EQ(r->texto, "b");  // null leaves the last value in place
  ASSERT_TRUE(r->interno);
  // The second object is merged into the first: `nome` comes from "Interno" and `numero` from
  // "interno".
  EXPECT_EQ(r->interno->nome, "n");
  EXPECT_EQ(r->interno->numero, 7);
  EXPECT_EQ(r->lista, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->mapa.at("a"), "1");
}

TEST(Json, DocumentosRecusados) {
  const char* casos[] = {
      R"({"versao":"1"})",       // wrong type
      R"({"versao":1.5})",       // not an integer
      R"({"ok":1})",             // not a boolean
      R"({"versao":1} x)",       // trailing garbage
      R"({"versao":1}{})",       // two documents
      R"([1,2])",                // not an object
      "",                        // nothing
      R"({"interno":"x"})",      // nested wrong type
      R"({"versao":99999999999999999999})",  // does not fit
  };
  for (const char* c : casos) EXPECT_FALSE(Decodificar<Registro>(c)) << c;
  // Ten thousand levels must come back as an error and not exhaust the stack, whether the brackets
  // are closed or, as in the second call, left open inside a declared member.
  std::string fundo(10000, '[');
  EXPECT_FALSE(Decodificar<Registro>(fundo + std::string(10000, ']')));
  EXPECT_FALSE(Decodificar<Registro>(R"({"lista":)" + fundo));
}

TEST(Json, Utf8InvalidoNaEntradaViraSubstituto) {
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD and the rest of the document is still
  // read.
  auto r = Decodificar<Registro>("{\"texto\":\"a\xff\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->texto, "a\uFFFD");
}

TEST(Json, EscritaNaOrdemDeclaradaComOmissoesEEscapes) {
  Registro r;
  r.versao = 1;
  EXPECT_EQ(Codificar(r), R"({"versao":1,"ok":false})");
  // Mixes characters that are escaped although JSON allows them raw (`<`, `&`, `>`, U+2028,
  // U+2029) with mandatory escapes, a broken byte and an "é" that stays as it is.
  r.texto = "<a&b>\u2028\u2029\n\t\"\\\x01\xff é";
  r.real = 0.1;
  r.interno = amostra::Interno{"x", 0};
  r.mapa = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(Codificar(r),
            R"({"versao":1,"texto":"\u003ca\u0026b\u003e\u2028\u2029\n\t\"\\\u0001\ufffd é","ok":false,)"
            R"("real":0.1,"interno":{"nome":"x"},"mapa":{"a":"2","z":"1"}})");
}

TEST(Json, NumerosReaisNaFormaMaisCurta) {
  // Shortest means the fewest digits that read back as the same double: 1/3 needs sixteen, 1.0
  // needs no fraction, and exponents get no zero padding.
  const std::pair<double, const char*> casos[] = {
      {1.0, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"},
      {1.0 / 3, "0.3333333333333333"}};
  for (auto [d, esperado] : casos) EXPECT_EQ(comum::json::Escrever(comum::json::Valor::DeReal(d)), esperado);
}

TEST(Json, FormaIndentada) {
  Registro r;
  r.versao = 2;
  r.lista = {"a"};
  EXPECT_EQ(comum::json::CodificarIndentado(r), "{\n  \"versao\": 2,\n  \"ok\": false,\n  \"lista\": [\n    \"a\"\n  ]\n}");
  EXPECT_EQ(comum::json::EscreverIndentado(comum::json::Valor::Lista()), "[]");
}

TEST(Json, MeioParDeSurrogatosViraSubstituto) {
  struct Caso {
    const char *entrada, *esperado;
  };
  const Caso casos[] = {
      {R"({"texto":"\ud800"})", "\uFFFD"},
      {R"({"texto":"a\udc00b"})", "a\uFFFDb"},
      {R"({"texto":"\ud800\u0041"})", "\uFFFDA"},        // a high half followed by no low half
      {R"({"texto":"\ud800\ud800\udc00"})", "\uFFFD\U00010000"},
      {R"({"texto":"\ud83d\ude00"})", "\U0001F600"},     // a real pair is kept
      {R"({"texto":"\\ud800"})", "\\ud800"},             // an escaped backslash, then plain text
      {R"({"texto":"\"\ud800\""})", "\"\uFFFD\""},
  };
  for (const auto& c : casos) {
    auto r = Decodificar<Registro>(c.entrada);
    ASSERT_TRUE(r) << c.entrada << ": " << r.error().Texto();
    EXPECT_EQ(r->texto, c.esperado) << c.entrada;
  }
  // Outside a string it is still no JSON, and a broken escape is still refused.
  EXPECT_FALSE(Decodificar<Registro>(R"({"texto":"\ud80"})"));
  EXPECT_FALSE(Decodificar<Registro>(R"({"texto":"\uzzzz"})"));
}

TEST(Json, NuloDepoisDeUmValorEsvaziaOOpcional) {
  // Both spellings name the same member. Null clears an optional, whereas a plain string keeps its
  // earlier value.
  auto r = Decodificar<Registro>(R"({"interno":{"nome":"n"},"INTERNO":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->interno.has_value());
}

TEST(Json, LimiteDeProfundidadeExato) {
  // Gives n nested arrays, so n = 2 is `[[]]`; the empty innermost array counts as a level.
  auto aninhado = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Uses `Analisar` because `Decodificar<Registro>` refuses a top-level array at any depth, which
  // would hide the limit.
  EXPECT_TRUE(comum::json::Analisar(aninhado(comum::json::ProfundidadeMaxima)));
  EXPECT_FALSE(comum::json::Analisar(aninhado(comum::json::ProfundidadeMaxima + 1)));
  // Deep nesting inside a member nobody reads is refused too: the tree would still be built.
  EXPECT_FALSE(Decodificar<Registro>(R"({"extra":)" + aninhado(comum::json::ProfundidadeMaxima + 1) + "}"));
}

TEST(Json, FormaIndentadaAninhada) {
  using comum::json::Valor;
  Valor v = Valor::Objeto();
  Valor dentro = Valor::Objeto();
  dentro.membros.emplace_back("b<", Valor::DeInteiro(-3));
  // `dentro` is moved from here, so its members have to be added before this step.
  v.membros.emplace_back("a", std::move(dentro));
  v.membros.emplace_back("vazio", Valor::Objeto());
  v.membros.emplace_back("nada", Valor::Nulo());
  EXPECT_EQ(comum::json::EscreverIndentado(v),
            "{\n  \"a\": {\n    \"b\\u003c\": -3\n  },\n  \"vazio\": {},\n  \"nada\": null\n}");
  EXPECT_EQ(comum::json::Escrever(v), R"({"a":{"b\u003c":-3},"vazio":{},"nada":null})");
}
