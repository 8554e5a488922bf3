/*
 * Turns JSON text into a tree of Valor and back. Analisar first replaces bad UTF-8 and lone
 * surrogate escapes, then lets the nlohmann SAX parser feed its events to Montador, which hangs
 * each value on the innermost open container. A refused event leaves its reason in the builder,
 * from where Analisar returns it as the error. Writing walks the tree recursively, with one
 * routine for both the compact and the indented form.
 */
#include "comum/json.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace comum::json {

// The factories set the tag and the one field that goes with it. The other fields keep their
// defaults, so a reader must look at tipo first.
Valor Valor::DeBooleano(bool b) {
  Valor v;
  v.tipo = Tipo::Booleano;
  v.booleano = b;
  return v;
}
Valor Valor::DeInteiro(std::int64_t i) {
  Valor v;
  v.tipo = Tipo::Inteiro;
  v.inteiro = i;
  return v;
}
Valor Valor::DeReal(double d) {
  Valor v;
  v.tipo = Tipo::Real;
  v.real = d;
  return v;
}
Valor Valor::DeTexto(std::string s) {
  Valor v;
  v.tipo = Tipo::Texto;
  v.texto = std::move(s);
  return v;
}

namespace {

std::string_view nomeDoTipo(const Valor& v) {
  switch (v.tipo) {
    case Valor::Tipo::Nulo: return "null";
    case Valor::Tipo::Booleano: return "verdadeiro ou falso";
    case Valor::Tipo::Inteiro: return "número inteiro";
    case Valor::Tipo::Real: return "número";
    case Valor::Tipo::Texto: return "texto";
    case Valor::Tipo::Lista: return "lista";
    case Valor::Tipo::Objeto: return "objeto";
  }
  return "?";
}

// Builds the tree from the parser's events. The parser itself keeps an explicit stack, so
// only the depth of the tree needs a bound (its destruction is recursive).
class Montador : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return valor(Valor::Nulo()); }
  bool boolean(bool b) override { return valor(Valor::DeBooleano(b)); }
  bool number_integer(number_integer_t i) override { return valor(Valor::DeInteiro(i)); }
  bool number_unsigned(number_unsigned_t u) override {
    // A number above INT64_MAX does not fit in inteiro and becomes a Real: 9223372036854775808 is
    // kept as a double, so an integer field later refuses it with a type error.
    if (u > static_cast<number_unsigned_t>(INT64_MAX)) return valor(Valor::DeReal(static_cast<double>(u)));
    return valor(Valor::DeInteiro(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) return recusar("número fora do alcance");
    return valor(Valor::DeReal(d));
  }
  bool string(string_t& s) override { return valor(Valor::DeTexto(std::move(s))); }
  bool binary(binary_t&) override { return recusar("dado binário"); }
  bool start_object(std::size_t) override { return abrir(Valor::Objeto()); }
  bool key(string_t& k) override {
    // The name waits here until its value arrives. For a nested object, colocar moves it into the
    // tree before the inner names can overwrite it.
    chave_ = std::move(k);
    return true;
  }
  bool end_object() override { return fechar(); }
  bool start_array(std::size_t) override { return abrir(Valor::Lista()); }
  bool end_array() override { return fechar(); }
  bool parse_error(std::size_t posicao, const std::string&, const nlohmann::detail::exception&) override {
    // A reason already recorded is kept; the byte position is only the fallback.
    if (erro_.empty()) erro_ = fmt::format("JSON inválido perto do byte {}", posicao);
    return false;
  }

  Valor raiz;
  std::string erro_;

 private:
  // Returning false from an event makes sax_parse stop and return false too.
  bool recusar(std::string motivo) {
    erro_ = std::move(motivo);
    return false;
  }
  // Places a finished value into its container, or as the root.
  Valor* colocar(Valor v) {
    // For a container, the returned pointer goes onto pilha_. It stays valid because a parent's
    // vector grows only while that parent is on top of the stack, that is, after the child has
    // been closed and popped.
    if (pilha_.empty()) {
      raiz = std::move(v);
      return &raiz;
    }
    Valor* topo = pilha_.back();
    if (topo->tipo == Valor::Tipo::Lista) {
      topo->lista.push_back(std::move(v));
      return &topo->lista.back();
    }
    topo->membros.emplace_back(std::move(chave_), std::move(v));
    return &topo->membros.back().second;
  }
  bool valor(Valor v) {
    colocar(std::move(v));
    return true;
  }
  bool abrir(Valor v) {
    // Checked before the push: with 512 containers open, the 513th is refused.
    if (pilha_.size() >= static_cast<std::size_t>(ProfundidadeMaxima)) {
      return recusar(fmt::format("JSON aninhado demais (mais de {} níveis)", ProfundidadeMaxima));
    }
    pilha_.push_back(colocar(std::move(v)));
    return true;
  }
  bool fechar() {
    // The container already sits in the tree. Only the pointer to it goes, which makes its parent
    // the target again.
    pilha_.pop_back();
    return true;
  }

  std::vector<Valor*> pilha_;
  std::string chave_;
};

void escreverTexto(std::string& saida, std::string_view s) {
  saida += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(s, i, cp);
    // An undecodable byte costs one replacement escape and a step of one byte, so the loop still
    // advances.
    if (n == 0) {
      saida += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': saida += "\\\""; break;
      case U'\\': saida += "\\\\"; break;
      case U'\b': saida += "\\b"; break;
      case U'\f': saida += "\\f"; break;
      case U'\n': saida += "\\n"; break;
      case U'\r': saida += "\\r"; break;
      case U'\t': saida += "\\t"; break;
      case U'<': case U'>': case U'&': case 0x2028: case 0x2029:
        saida += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        break;
      default:
        if (cp < 0x20) {
          saida += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          saida.append(s.substr(i, n));
        }
    }
    i += n;
  }
  saida += '"';
}

// Shortest text that reads back exactly; exponent form only for very small or large values.
void escreverReal(std::string& saida, double d) {
  // JSON has no form for NaN or infinity, so such a value reads back as null.
  if (!std::isfinite(d)) {
    saida += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(d);
  // Zero is excepted because it would otherwise count as very small. Below 1e21 the fixed form has
  // at most 21 digits before the point, so it fits in buf.
  bool exponencial = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [fim, ec] = exponencial ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string texto(buf, fim);
  if (exponencial) {
    // e-07 -> e-7, as readers of other languages print it.
    auto e = texto.find('e');
    // to_chars writes at least two exponent digits. In 1e-07 the character two after the e is 0
    // and is erased; in 1e+21 it is 2 and stays.
    if (e != std::string::npos && e + 2 < texto.size() && texto[e + 2] == '0') texto.erase(e + 2, 1);
  }
  saida += texto;
}

void escrever(std::string& saida, const Valor& v, int nivel, bool indentar) {
  // Does nothing in compact form. Items are indented one level deeper than their container, the
  // closing bracket at the container's own level.
  auto quebra = [&](int n) {
    if (!indentar) return;
    saida += '\n';
    saida.append(static_cast<std::size_t>(n) * 2, ' ');
  };
  switch (v.tipo) {
    case Valor::Tipo::Nulo: saida += "null"; return;
    case Valor::Tipo::Booleano: saida += v.booleano ? "true" : "false"; return;
    case Valor::Tipo::Inteiro: saida += std::to_string(v.inteiro); return;
    case Valor::Tipo::Real: escreverReal(saida, v.real); return;
    case Valor::Tipo::Texto: escreverTexto(saida, v.texto); return;
    case Valor::Tipo::Lista:
      saida += '[';
      for (std::size_t i = 0; i < v.lista.size(); ++i) {
        if (i > 0) saida += ',';
        quebra(nivel + 1);
        escrever(saida, v.lista[i], nivel + 1, indentar);
      }
      // An empty list stays [] in the indented form too.
      if (!v.lista.empty()) quebra(nivel);
      saida += ']';
      return;
    case Valor::Tipo::Objeto:
      saida += '{';
      for (std::size_t i = 0; i < v.membros.size(); ++i) {
        if (i > 0) saida += ',';
        quebra(nivel + 1);
        escreverTexto(saida, v.membros[i].first);
        saida += indentar ? ": " : ":";
        escrever(saida, v.membros[i].second, nivel + 1, indentar);
      }
      if (!v.membros.empty()) quebra(nivel);
      saida += '}';
      return;
  }
}

// The value of four hex digits at `pos`, or -1.
int hex4(std::string_view t, std::size_t pos) {
  if (pos + 4 > t.size()) return -1;
  int valor = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = t[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    // For 00e9 the value runs 0, 0, 14, 233.
    valor = valor * 16 + d;
  }
  return valor;
}

// A \u escape of half a surrogate pair without its other half names no character. Writers in
// other languages produce it when they cut a string inside a pair; like an invalid byte it reads
// as U+FFFD instead of costing the whole document. Everything else is left to the parser.
std::string semSurrogatosSoltos(std::string_view doc) {
  std::string saida;
  saida.reserve(doc.size());
  bool emTexto = false;
  for (std::size_t i = 0; i < doc.size();) {
    char c = doc[i];
    // Escapes are consumed whole further down, so a quote seen here really opens or closes a
    // string.
    if (c == '"') emTexto = !emTexto;
    if (!emTexto || c != '\\' || i + 1 >= doc.size()) {
      saida += c;
      ++i;
      continue;
    }
    int u = doc[i + 1] == 'u' ? hex4(doc, i + 2) : -1;
    if (u < 0xD800 || u > 0xDFFF) {
      saida.append(doc.substr(i, 2));  // any other escape, kept whole so its '"' is not taken as the end
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && doc.substr(i + 6, 2) == "\\u") {
      int baixo = hex4(doc, i + 8);
      if (baixo >= 0xDC00 && baixo <= 0xDFFF) {
        saida.append(doc.substr(i, 12));
        i += 12;
        continue;
      }
    }
    saida += "\\ufffd";
    i += 6;
  }
  return saida;
}

}  // namespace

Resultado<Valor> Analisar(std::string_view documento) {
  // Bytes that are not UTF-8 read as U+FFFD inside strings; elsewhere they stay a syntax error.
  std::string limpo = Utf8Valido(documento) ? std::string(documento) : Utf8Saneado(documento);
  if (limpo.find("\\u") != std::string::npos) limpo = semSurrogatosSoltos(limpo);
  Montador montador;
  // The last argument, strict mode, is what refuses text left over after the value.
  bool ok = nlohmann::json::sax_parse(limpo, &montador, nlohmann::json::input_format_t::json, true);
  if (!ok) return Falhar(montador.erro_.empty() ? std::string("JSON inválido") : montador.erro_);
  return std::move(montador.raiz);
}

std::string Escrever(const Valor& valor) {
  std::string saida;
  escrever(saida, valor, 0, false);
  return saida;
}

std::string EscreverIndentado(const Valor& valor) {
  std::string saida;
  escrever(saida, valor, 0, true);
  return saida;
}

Erro ErroDeTipo(std::string_view esperado, const Valor& obtido) {
  return Erro(fmt::format("esperava {}, veio {}", esperado, nomeDoTipo(obtido)));
}

bool NomesIguais(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool ascii = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // std::tolower is undefined for negative values, hence the unsigned bytes.
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 0x80 || y >= 0x80) {
        ascii = false;
        break;
      }
      if (std::tolower(x) != std::tolower(y)) return false;
    }
    if (ascii) return true;
  }
  // Reached when the lengths differ or a byte is not ASCII. Unequal length alone proves nothing,
  // as two cases of one letter can take different numbers of bytes in UTF-8.
  return IguaisSemCaixa(a, b);
}

}  // namespace comum::json
