#pragma once
// A point in time as the service writes it: an RFC 3339 date-time that keeps the zone offset it
// was given, so that a value read from one answer is written back the way it arrived.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "comum/erro.hpp"
#include "comum/json.hpp"

namespace comum {

struct Instante {
  // The wall-clock reading at `deslocamentoMinutos` east of UTC. The default is the zero
  // time: year 1, January 1, 00:00:00 UTC.
  int ano = 1;
  int mes = 1;
  int dia = 1;
  int hora = 0;
  int minuto = 0;
  int segundo = 0;
  std::int32_t nanossegundos = 0;
  int deslocamentoMinutos = 0;

  bool Zero() const { return *this == Instante{}; }
  // The same moment on the UTC clock.
  std::chrono::sys_time<std::chrono::nanoseconds> EmUtc() const;

  bool operator==(const Instante&) const = default;
};

// Reads "2026-01-02T03:04:05[.fraction](Z|+hh:mm|-hh:mm)". Fractions beyond nine digits are
// cut to nanoseconds.
Resultado<Instante> LerRfc3339(std::string_view texto);
// The RFC 3339 form: fraction only when not zero, without trailing zeros; "Z" for offset zero.
std::string EscreverRfc3339(const Instante& instante);

namespace json {
template <>
struct Conversor<Instante> {
  static Resultado<void> Ler(const Valor& v, Instante& d);
  static Valor Escrever(const Instante& i) { return Valor::DeTexto(EscreverRfc3339(i)); }
  static bool Vazio(const Instante& i) { return i.Zero(); }
};
}  // namespace json

}  // namespace comum
