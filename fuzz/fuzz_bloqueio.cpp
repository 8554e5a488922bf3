// The firewall's rules are built from the connection's server address, endpoint and resolver,
// which come from outside and are read into typed values where they enter. Whatever the bytes,
// those values are refused or come out canonical with a port in range, and the rules made from
// them have the fixed shape.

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

bool canonico(const comum::Endereco& e) {
  if (e.texto.empty() || e.texto.find_first_not_of("0123456789abcdef.:") != std::string::npos) return false;
  auto de_novo = comum::LerEndereco(e.texto);
  return de_novo && *de_novo == e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::string_view resto(reinterpret_cast<const char*>(dados), tamanho);
  const auto ip = comum::LerEndereco(campo(resto));
  const auto endpoint = comum::LerEndpoint(campo(resto));
  const auto resolvedor = comum::LerEndereco(campo(resto));

  if (ip && !canonico(*ip)) std::abort();
  if (resolvedor && !canonico(*resolvedor)) std::abort();
  if (endpoint && (endpoint->porta == 0 || endpoint->host.empty())) std::abort();
  if (endpoint) {
    // Written back and read again, the endpoint is the same.
    auto de_novo = comum::LerEndpoint(endpoint->Texto());
    if (!de_novo || *de_novo != *endpoint) std::abort();
  }
  if (!ip || !endpoint || !resolvedor) return 0;

  auto regras = bloqueio::Preparar(*ip, endpoint->porta, *resolvedor, "wg-tg");
  if (!regras) std::abort();
  // The same number of lines and blocks as any other connection's: nothing added, nothing closed early.
  static const std::string modelo = bloqueio::Lote(
      *bloqueio::Preparar(*comum::LerEndereco("203.0.113.7"), 51820, *comum::LerEndereco("10.8.0.1"), "wg-tg"));
  const std::string lote = bloqueio::Lote(*regras);
  for (char c : {'\n', '{', '}', '"', ';'}) {
    if (std::count(lote.begin(), lote.end(), c) != std::count(modelo.begin(), modelo.end(), c)) std::abort();
  }
  return 0;
}
