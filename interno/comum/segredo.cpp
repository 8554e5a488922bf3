#include "comum/segredo.hpp"

#include <string.h>

#include <utility>

namespace comum {

void Apagar(std::string& texto) {
  // The whole capacity: a shorter value may have left older bytes past its end.
  texto.resize(texto.capacity());
  ::explicit_bzero(texto.data(), texto.size());
  texto.clear();
}

Segredo::Segredo(std::string&& texto) {
  // Reserved first, so the copy is made once into memory that this object wipes.
  valor_.reserve(texto.size());
  valor_.assign(texto);
  Apagar(texto);
}

Segredo::Segredo(Segredo&& outro) noexcept {
  // A moved std::string may keep its bytes in the source (the small-string buffer): copy, then wipe.
  valor_.reserve(outro.valor_.size());
  valor_.assign(outro.valor_);
  Apagar(outro.valor_);
}

Segredo& Segredo::operator=(Segredo&& outro) noexcept {
  if (this != &outro) {
    Apagar(valor_);
    valor_.reserve(outro.valor_.size());
    valor_.assign(outro.valor_);
    Apagar(outro.valor_);
  }
  return *this;
}

}  // namespace comum
