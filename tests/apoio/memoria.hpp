#pragma once
// In-memory byte streams for the protocol's readers and writers: a source that hands its bytes
// out in pieces of a chosen size, and a writer that keeps what it is given (or fails).

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocolo/protocolo.hpp"

namespace apoio {

class FonteDeMemoria : public protocolo::Fonte {
 public:
  // Hands out `dados` in pieces of at most `pedaco` bytes, then fails with `erroFinal`.
  explicit FonteDeMemoria(std::string dados, std::size_t pedaco = std::numeric_limits<std::size_t>::max(),
                          comum::Erro erroFinal = protocolo::ErrFimDoFluxo);
  comum::Resultado<std::size_t> Ler(std::span<char> destino) override;
  // Bytes handed out so far.
  std::size_t Lidos() const { return pos_; }

 private:
  std::string dados_;
  std::size_t pedaco_;
  comum::Erro erroFinal_;
  std::size_t pos_ = 0;
};

class EscritorDeMemoria : public protocolo::Escritor {
 public:
  // With `falha`, every write fails with it and nothing is kept.
  explicit EscritorDeMemoria(std::optional<comum::Erro> falha = std::nullopt) : falha_(std::move(falha)) {}
  comum::Resultado<void> Escrever(std::string_view dados) override;

  std::string escrito;
  int chamadas = 0;

 private:
  std::optional<comum::Erro> falha_;
};

}  // namespace apoio
