#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

std::string duracao(std::int64_t segundos) {
  if (segundos < 60) return fmt::format("{}s", segundos);
  if (segundos < 3600) return fmt::format("{}min", segundos / 60);
  return fmt::format("{}h{:02}", segundos / 3600, segundos % 3600 / 60);
}

namespace {

// One decimal of bytes/unidade, nearest, a tie going to the even digit. Integer arithmetic so
// that a tie is exact whatever the size of the count.
std::string umaCasa(std::int64_t bytes, std::int64_t unidade, std::string_view nome) {
  std::int64_t resto10 = bytes % unidade * 10;  // the fraction, in tenths of a unit
  std::int64_t q = bytes / unidade * 10 + resto10 / unidade;
  std::int64_t r = resto10 % unidade;
  if (2 * r > unidade || (2 * r == unidade && q % 2 == 1)) ++q;
  return fmt::format("{},{} {}", q / 10, q % 10, nome);
}

}  // namespace

std::string tamanho(std::int64_t bytes) {
  constexpr std::int64_t kB = 1024, MB = kB * 1024, GB = MB * 1024;
  if (bytes >= GB) return umaCasa(bytes, GB, "GB");
  if (bytes >= MB) return umaCasa(bytes, MB, "MB");
  if (bytes < kB) return fmt::format("{} B", bytes);
  return fmt::format("{} kB", bytes / kB);
}

}  // namespace tangerina
