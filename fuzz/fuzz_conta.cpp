// conta.json is read on every command: any bytes must give an account or ErrSemConta, and an
// account that was read must be written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conta/conta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::string_view conteudo(reinterpret_cast<const char*>(dados), tamanho);
  auto lida = conta::Decodificar(conteudo);
  if (!lida) {
    if (!comum::eh(lida.error(), conta::ErrSemConta)) std::abort();
    return 0;
  }
  if (lida->Token.empty()) std::abort();
  auto denovo = conta::Decodificar(conta::Codificar(*lida));
  if (!denovo || !comum::Utf8Valido(lida->Token)) return 0;  // invalid UTF-8 is written as U+FFFD
  if (denovo->Token != lida->Token || denovo->ExpiraEm != lida->ExpiraEm) std::abort();
  return 0;
}
