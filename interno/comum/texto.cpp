/*
 * Decodes, escapes, folds, counts and trims text that may not be valid UTF-8. The code-point
 * functions walk the text through DecodificarUtf8, whose 0 marks a bad byte; each caller then
 * decides whether to copy, escape, replace or count that byte, or to stop, and those that go on
 * move ahead by one byte. Linhas and Palavras split on ASCII bytes without decoding. They and
 * Aparar return views into the caller's text, which must outlive the result.
 */
#include "comum/texto.hpp"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

namespace comum {

std::size_t DecodificarUtf8(std::string_view texto, std::size_t pos, char32_t& cp) {
  utf8proc_int32_t valor = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(texto.data() + pos),
                            static_cast<utf8proc_ssize_t>(texto.size() - pos), &valor);
  // The library's negative error codes and its 0 for empty input both become 0; `cp` is then left
  // unset, so callers must test the result before reading it.
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(valor);
  return static_cast<std::size_t>(n);
}

void AcrescentarUtf8(std::string& destino, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  destino.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what a terminal shows.
bool imprimivel(char32_t cp) {
  // The space belongs to category ZS, which the switch rejects, so it has to pass here. Other ZS
  // characters, such as U+00A0, get escaped.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Maps one code point to one code point, so a mapping cannot expand a character into several. The
// encoded length may still change, which makes the reserve only an estimate.
template <class Mapa>
std::string mapear(std::string_view texto, Mapa mapa) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, i, cp);
    if (n == 0) {
      saida += texto[i++];
      continue;
    }
    AcrescentarUtf8(saida, mapa(cp));
    i += n;
  }
  return saida;
}

// The escaped form of `texto`, shared by citar and Visivel: control and non-printable characters
// (\n, \x1b, \u009b, \u202e), bytes that are not UTF-8 as \xNN; '"' and '\\' too when `aspas`.
void escapar(std::string& saida, std::string_view texto, bool aspas) {
  for (std::size_t i = 0; i < texto.size();) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, i, cp);
    if (n == 0) {
      saida += fmt::format("\\x{:02x}", static_cast<unsigned char>(texto[i]));
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case U'"':
      case U'\\':
        if (aspas) saida += '\\';
        saida += static_cast<char>(cp);
        // Inside this switch `continue` moves on to the next character, while the `break` of the
        // default case falls through to the printable test below.
        continue;
      case U'\a': saida += "\\a"; continue;
      case U'\b': saida += "\\b"; continue;
      case U'\f': saida += "\\f"; continue;
      case U'\n': saida += "\\n"; continue;
      case U'\r': saida += "\\r"; continue;
      case U'\t': saida += "\\t"; continue;
      case U'\v': saida += "\\v"; continue;
      default: break;
    }
    if (imprimivel(cp)) {
      AcrescentarUtf8(saida, cp);
    } else if (cp < 0x80) {
      saida += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      saida += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      saida += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
}

}  // namespace

std::string citar(std::string_view texto) {
  std::string saida = "\"";
  escapar(saida, texto, true);
  saida += '"';
  return saida;
}

std::string citarInicio(std::string_view texto) {
  if (texto.size() <= TamanhoMaximoCitado) return citar(texto);
  // Cut at the start of a character, so the prefix never ends in half of one.
  std::size_t corte = TamanhoMaximoCitado;
  while (corte > 0 && (static_cast<unsigned char>(texto[corte]) & 0xc0) == 0x80) --corte;
  // The count is the full size, not what was cut. If a two-byte character occupies bytes 63 and
  // 64, texto[64] is a continuation byte, the cut moves back to 63 and 63 bytes are quoted.
  return fmt::format("{}… ({} bytes)", citar(texto.substr(0, corte)), texto.size());
}

std::string Visivel(std::string_view texto) {
  std::string saida;
  escapar(saida, texto, false);
  return saida;
}

std::string VisivelPorLinha(std::string_view texto) {
  std::string saida;
  for (std::size_t inicio = 0;;) {
    const std::size_t fim = texto.find('\n', inicio);
    // Split before escaping, because escapar would turn the line feed into a visible \n. After a
    // final line feed `inicio` equals the size, and the empty rest adds nothing.
    escapar(saida, texto.substr(inicio, fim == std::string_view::npos ? fim : fim - inicio), false);
    if (fim == std::string_view::npos) return saida;
    saida += '\n';
    inicio = fim + 1;
  }
}

std::string Minusculas(std::string_view texto) {
  return mapear(texto, [](char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

std::string DobrarCaixa(std::string_view texto) {
  // Simple folding per code point: upper then lower, which also joins title-case forms.
  return mapear(texto, [](char32_t cp) {
    auto c = static_cast<utf8proc_int32_t>(cp);
    // Going through upper case joins lower-case variants: final sigma ς and σ both become Σ, then
    // σ, where Minusculas alone keeps them apart.
    return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(c)));
  });
}

// Nothing is normalized: a precomposed é and an e followed by a combining accent compare as
// different.
bool IguaisSemCaixa(std::string_view a, std::string_view b) { return DobrarCaixa(a) == DobrarCaixa(b); }

std::size_t ContarCaracteres(std::string_view texto) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < texto.size(); ++total) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, i, cp);
    // A combining mark counts as a code point of its own, so e followed by U+0301 gives 2.
    i += n == 0 ? 1 : n;
  }
  return total;
}

bool Utf8Valido(std::string_view texto) {
  for (std::size_t i = 0; i < texto.size();) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8Saneado(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, i, cp);
    if (n == 0) {
      // U+FFFD in UTF-8, once for each bad byte: a three-byte character cut after two bytes yields
      // two of them, and the result can outgrow the reserve.
      saida += "\xEF\xBF\xBD";
      ++i;
    } else {
      saida.append(texto.substr(i, n));
      i += n;
    }
  }
  return saida;
}

namespace {

bool branco(char32_t cp) {
  switch (cp) {
    // U+0085 is listed because its category is control, not separator, and the test below would
    // miss it.
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case 0x85:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  auto categoria = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return categoria == UTF8PROC_CATEGORY_ZS || categoria == UTF8PROC_CATEGORY_ZL || categoria == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::vector<std::string_view> Linhas(std::string_view texto) {
  std::vector<std::string_view> linhas;
  while (!texto.empty()) {
    const auto fim = texto.find('\n');
    // Without a line feed `fim` is npos and substr takes the whole rest. "a\n\nb\n" gives "a", ""
    // and "b"; a carriage return stays in its line.
    linhas.push_back(texto.substr(0, fim));
    texto = fim == std::string_view::npos ? std::string_view{} : texto.substr(fim + 1);
  }
  return linhas;
}

std::vector<std::string_view> Palavras(std::string_view linha) {
  constexpr std::string_view brancos = " \t\n\v\f\r";
  std::vector<std::string_view> resultado;
  for (std::size_t i = linha.find_first_not_of(brancos); i != std::string_view::npos;
       i = linha.find_first_not_of(brancos, i)) {
    // The last word may have no blank after it; min turns that npos into the end of the line.
    std::size_t fim = std::min(linha.find_first_of(brancos, i), linha.size());
    resultado.push_back(linha.substr(i, fim - i));
    i = fim;
  }
  return resultado;
}

std::string_view Aparar(std::string_view texto) {
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, inicio, cp);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (n == 0 || !branco(cp)) break;
    inicio += n;
  }
  std::size_t fim = texto.size();
  while (fim > inicio) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t comeco = fim - 1;
    while (comeco > inicio && fim - comeco < 4 && (static_cast<unsigned char>(texto[comeco]) & 0xC0) == 0x80) --comeco;
    char32_t cp;
    std::size_t n = DecodificarUtf8(texto, comeco, cp);
    // The decoded length must cover exactly the bytes stepped over. U+00A0 (C2 A0) steps back 2
    // and decodes as 2, so it goes; C3 A9 A9 steps back 3 but decodes as 2, so the stray byte ends
    // the trimming.
    if (n != fim - comeco || !branco(cp)) break;
    fim = comeco;
  }
  return texto.substr(inicio, fim - inicio);
}

}  // namespace comum
