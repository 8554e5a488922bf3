// The firewall's rules are built from the connection's server address, endpoint and resolver,
// which come from outside. Whatever the bytes, the rules either are refused or come out with
// the fixed shape, holding only canonical addresses and a port in range.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bloqueio/bloqueio.hpp"

namespace {

// Three fields separated by line feeds: server address, endpoint, resolver.
std::string_view campo(std::string_view& resto) {
  const auto fim = resto.find('\n');
  const std::string_view c = resto.substr(0, fim);
  resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
  return c;
}

bool canonico(const bloqueio::Endereco& e) {
  if (e.texto.empty() || e.texto.find_first_not_of("0123456789abcdef.:") != std::string::npos) return false;
  auto de_novo = bloqueio::LerEndereco(e.texto);
  return de_novo && *de_novo == e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::string_view resto(reinterpret_cast<const char*>(dados), tamanho);
  const std::string_view ip = campo(resto);
  const std::string_view endpoint = campo(resto);
  const std::string_view resolvedor = campo(resto);

  if (auto e = bloqueio::LerEndereco(ip); e && !canonico(*e)) std::abort();
  if (auto p = bloqueio::LerPorta(endpoint); p && *p == 0) std::abort();

  auto regras = bloqueio::Preparar(ip, endpoint, resolvedor, "wg-tg");
  if (!regras) return 0;
  if (!canonico(regras->servidor) || !canonico(regras->resolvedor) || regras->porta == 0) std::abort();
  // The same number of lines and blocks as any other connection's: nothing added, nothing closed early.
  static const std::string modelo =
      bloqueio::Lote(*bloqueio::Preparar("203.0.113.7", "h:51820", "10.8.0.1", "wg-tg"));
  const std::string lote = bloqueio::Lote(*regras);
  for (char c : {'\n', '{', '}', '"', ';'}) {
    if (std::count(lote.begin(), lote.end(), c) != std::count(modelo.begin(), modelo.end(), c)) std::abort();
  }
  return 0;
}
