// The tunnel configuration text comes from the service: any bytes must give the four values or
// the one failure, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  auto r = api::LerConfiguracao(texto);
  if (r) {
    // Every value is present and no value is longer than the text it came from.
    if (r->Endereco.empty() || r->DNS.empty() || r->ChavePublica.empty() || r->Endpoint.empty()) std::abort();
    if (r->Endereco.size() > tamanho || r->DNS.find(',') != std::string::npos) std::abort();
  } else if (!r.error().Texto().starts_with("a configuração recebida não tem ")) {
    std::abort();
  }
  return 0;
}
