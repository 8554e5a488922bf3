/*
 * Converts between RFC 3339 text and the separate fields of an Instante, and from those fields to
 * a UTC time point. Reading moves one position through the text with helpers that advance it only
 * on a match; calendar and clock ranges are checked after the whole text is consumed. The offset
 * stays beside the wall-clock fields, so writing needs no time-zone arithmetic.
 */
#include "comum/tempo.hpp"

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace comum {
namespace {

Erro naoEhRfc3339(std::string_view texto) {
  return Erro("data e hora fora do formato RFC 3339: " + citar(texto));
}

// Reads exactly `n` digits at `pos`.
bool digitos(std::string_view t, std::size_t& pos, std::size_t n, int& valor) {
  // On failure `pos` stays where it was, but `valor` may already hold part of the number.
  if (pos + n > t.size()) return false;
  valor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    valor = valor * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> Instante::EmUtc() const {
  using namespace std::chrono;
  sys_days d = year{ano} / month{static_cast<unsigned>(mes)} / day{static_cast<unsigned>(dia)};
  // The offset counts minutes east of UTC, so it is subtracted: 03:04 at +02:00 (120) is 01:04
  // UTC.
  return sys_time<nanoseconds>(d) + hours{hora} + minutes{minuto} + seconds{segundo} + nanoseconds{nanossegundos} -
         minutes{deslocamentoMinutos};
}

Resultado<Instante> LerRfc3339(std::string_view t) {
  Instante r;
  std::size_t p = 0;
  bool ok = digitos(t, p, 4, r.ano) && literal(t, p, '-') && digitos(t, p, 2, r.mes) && literal(t, p, '-') &&
            digitos(t, p, 2, r.dia) && (literal(t, p, 'T') || literal(t, p, 't')) && digitos(t, p, 2, r.hora) &&
            literal(t, p, ':') && digitos(t, p, 2, r.minuto) && literal(t, p, ':') && digitos(t, p, 2, r.segundo);
  if (!ok) return Falha(naoEhRfc3339(t));
  if (literal(t, p, '.')) {
    std::size_t inicio = p;
    std::int32_t ns = 0;
    for (; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p) {
      // Digits past the ninth are consumed but not added, which keeps `ns` below 1000000000 and
      // inside 32 bits.
      if (p - inicio < 9) ns = ns * 10 + (t[p] - '0');
    }
    std::size_t n = p - inicio;
    if (n == 0) return Falha(naoEhRfc3339(t));
    // Scales a short fraction to nanoseconds: ".5" leaves ns = 5 and n = 1, and eight
    // multiplications give 500000000.
    for (std::size_t i = n; i < 9; ++i) ns *= 10;
    r.nanossegundos = ns;
  }
  if (literal(t, p, 'Z') || literal(t, p, 'z')) {
    r.deslocamentoMinutos = 0;
  } else {
    if (p >= t.size() || (t[p] != '+' && t[p] != '-')) return Falha(naoEhRfc3339(t));
    int sinal = t[p] == '-' ? -1 : 1;
    ++p;
    int hh = 0;
    int mm = 0;
    if (!digitos(t, p, 2, hh) || !literal(t, p, ':') || !digitos(t, p, 2, mm) || hh > 23 || mm > 59) {
      return Falha(naoEhRfc3339(t));
    }
    r.deslocamentoMinutos = sinal * (hh * 60 + mm);
  }
  if (p != t.size()) return Falha(naoEhRfc3339(t));

  using namespace std::chrono;
  // So far only the digits were checked: February 30 is caught here, and a leap second written as
  // 60 is refused.
  year_month_day data{year{r.ano}, month{static_cast<unsigned>(r.mes)}, day{static_cast<unsigned>(r.dia)}};
  if (!data.ok() || r.hora > 23 || r.minuto > 59 || r.segundo > 59) return Falha(naoEhRfc3339(t));
  return r;
}

std::string EscreverRfc3339(const Instante& i) {
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", i.ano, i.mes, i.dia, i.hora, i.minuto, i.segundo);
  if (i.nanossegundos != 0) {
    std::string fracao = fmt::format("{:09}", i.nanossegundos);
    // The nine-digit padding holds the place value: 120000 is "000120000", then "00012".
    fracao.erase(fracao.find_last_not_of('0') + 1);
    s += '.';
    s += fracao;
  }
  if (i.deslocamentoMinutos == 0) {
    s += 'Z';
  } else {
    int d = i.deslocamentoMinutos;
    char sinal = d < 0 ? '-' : '+';
    // The sign comes off first, or both / and % would give negative parts: -210 is written
    // "-03:30".
    if (d < 0) d = -d;
    s += fmt::format("{}{:02}:{:02}", sinal, d / 60, d % 60);
  }
  return s;
}

namespace json {
Resultado<void> Conversor<Instante>::Ler(const Valor& v, Instante& d) {
  if (v.tipo != Valor::Tipo::Texto) return Falha(ErroDeTipo("data e hora", v));
  auto lido = LerRfc3339(v.texto);
  if (!lido) return Falha(lido.error());
  d = *lido;
  return {};
}
}  // namespace json

}  // namespace comum
