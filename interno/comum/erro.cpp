/*
 * Builds errors as chains of immutable, shared nodes and searches them. Copying an Erro shares its
 * node and so keeps its identity, while wrapping one makes a new node that points to the old.
 */
#include "comum/erro.hpp"

#include <cstring>

namespace comum {

Erro::Erro(std::string texto) : no_(std::make_shared<const No>(std::move(texto))) {}

Erro Erro::Envolver(std::string_view frase, Erro causa) {
  std::string texto(frase);
  texto += ": ";
  texto += causa.Texto();
  return ComCausa(std::move(texto), std::move(causa));
}

Erro Erro::ComCausa(std::string texto, Erro causa) {
  return Erro(std::make_shared<const No>(std::move(texto), std::make_shared<const Erro>(std::move(causa))));
}

bool eh(const Erro& erro, const Erro& alvo) {
  for (const Erro* e = &erro; e != nullptr; e = e->Causa()) {
    if (e->MesmaIdentidade(alvo)) return true;
  }
  return false;
}

std::string CodigoDoSistema::Texto() const {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(codigo, buf, sizeof buf);
}

Erro ErroDoSistema(int codigo) { return Erro::De(CodigoDoSistema{codigo}); }

Erro ErroDoSistema(std::string_view operacao, std::string_view alvo, int codigo) {
  std::string texto(operacao);
  texto += ' ';
  texto += alvo;
  texto += ": ";
  // The typed cause keeps the number reachable under the readable text: ENOENT on "/x" reads "open
  // /x: No such file or directory", and como still finds the code.
  Erro causa = ErroDoSistema(codigo);
  texto += causa.Texto();
  return Erro::ComCausa(std::move(texto), std::move(causa));
}

}  // namespace comum
