#pragma once
// Lists of addresses in the lookup's tests: written as text, shown as text when a check fails.

#include <initializer_list>
#include <ostream>
#include <string_view>
#include <vector>

#include "apoio/apoio.hpp"

namespace comum {
// Found by GoogleTest next to the type, so a failed comparison prints "192.168.1.1", not bytes.
inline void PrintTo(const Endereco& e, std::ostream* os) {
  *os << e.texto;
}
}  // namespace comum

namespace apoio {
inline std::vector<comum::Endereco> enderecos(std::initializer_list<std::string_view> textos) {
  std::vector<comum::Endereco> v;
  for (auto t : textos) v.push_back(endereco(t));
  return v;
}
}  // namespace apoio
