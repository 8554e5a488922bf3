// The settings file is written by hand: any bytes must give settings and messages, never a
// crash, and the service's address that comes out must read back as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ajustes/ajustes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  const ajustes::Leitura l = ajustes::Interpretar(texto);
  for (const auto& aviso : l.avisos) {
    if (!aviso.starts_with("linha ")) std::abort();
  }
  const auto& api = l.ajustes.Api;
  if (api.Host.empty() || api.Porta == 0) std::abort();
  auto relida = ajustes::LerApi(api.Url);
  if (!relida || *relida != api) std::abort();
  return 0;
}
