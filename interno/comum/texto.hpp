#pragma once
// Text helpers shared by both programs: the quoted form used in messages and the Unicode
// rules (lower case, case-insensitive comparison, widths in code points).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace comum {

// The double-quoted form of a value in messages: backslash before '"' and '\', escapes for
// control and non-printable characters (\n, \t, \x01, \u00ad, \U000e0001), bytes that are
// not UTF-8 as \xNN; printable Unicode (accented letters) kept as it is.
std::string citar(std::string_view texto);

// citar for a value that may be as long as its sender likes: up to TamanhoMaximoCitado bytes are
// quoted (cut at a character's start), followed by "… (N bytes)" when there was more. A short
// value reads exactly as citar gives it.
inline constexpr std::size_t TamanhoMaximoCitado = 64;
std::string citarInicio(std::string_view texto);

// Text from outside made safe for a terminal, without quotes: the same escapes as citar for
// control characters (C0, DEL, C1), bidirectional and other invisible formatting characters and
// invalid bytes; everything printable, '"' and '\' included, kept as it is.
std::string Visivel(std::string_view texto);
// Visivel for a text of several lines: its line feeds are kept, every other control escaped.
std::string VisivelPorLinha(std::string_view texto);

// Lower case per code point; invalid bytes are kept as they are.
std::string Minusculas(std::string_view texto);
// Case folding per code point, for comparisons without regard to letter case.
std::string DobrarCaixa(std::string_view texto);
bool IguaisSemCaixa(std::string_view a, std::string_view b);

// Number of code points (an invalid byte counts as one), the width of a table column.
std::size_t ContarCaracteres(std::string_view texto);

bool Utf8Valido(std::string_view texto);
// Invalid bytes replaced by U+FFFD.
std::string Utf8Saneado(std::string_view texto);

// Without leading and trailing white space: ASCII blanks and line breaks, U+0085 and the Unicode
// space and separator characters (a non-breaking space pasted with an e-mail address, say).
std::string_view Aparar(std::string_view texto);

// The lines of a text, split at line feeds, without them; a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string_view> Linhas(std::string_view texto);

// The words of a line of a program's output, split at ASCII blanks and line breaks.
std::vector<std::string_view> Palavras(std::string_view linha);

// Decodes the code point at `texto[pos]`; returns its length in bytes and sets `cp`, or
// returns 0 for a byte that does not start valid UTF-8.
std::size_t DecodificarUtf8(std::string_view texto, std::size_t pos, char32_t& cp);
void AcrescentarUtf8(std::string& destino, char32_t cp);

}  // namespace comum
