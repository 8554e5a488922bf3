/*
 * Serves bytes from a string in capped pieces and gathers written ones, so protocol code meets
 * short reads and chosen errors.
 */
#include <algorithm>
#include <cstring>

#include "apoio/memoria.hpp"

namespace apoio {

// At least 1: a piece of 0 would make reads return 0 bytes and never reach the final error.
FonteDeMemoria::FonteDeMemoria(std::string dados, std::size_t pedaco, comum::Erro erroFinal)
    : dados_(std::move(dados)), pedaco_(std::max<std::size_t>(pedaco, 1)), erroFinal_(std::move(erroFinal)) {}

comum::Resultado<std::size_t> FonteDeMemoria::Ler(std::span<char> destino) {
  if (pos_ >= dados_.size()) return comum::Falha(erroFinal_);
  const std::size_t n = std::min({destino.size(), pedaco_, dados_.size() - pos_});
  std::memcpy(destino.data(), dados_.data() + pos_, n);
  pos_ += n;
  return n;
}

comum::Resultado<void> EscritorDeMemoria::Escrever(std::string_view dados) {
  ++chamadas;
  if (falha_) return comum::Falha(*falha_);
  escrito.append(dados);
  return {};
}

}  // namespace apoio
