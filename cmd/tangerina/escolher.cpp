#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

bool deRedePropria(const api::Servidor& s) {
  return s.Rede == "propria";
}

}  // namespace

comum::Resultado<api::Servidor> escolherServidor(const std::vector<api::Servidor>& lista, std::string_view desejo) {
  if (lista.empty()) return comum::Falhar("nenhum servidor disponível para a sua conta agora");

  if (!desejo.empty()) {
    const std::string desejoMinusculo = comum::Minusculas(desejo);
    for (const api::Servidor& s : lista) {
      if (comum::Minusculas(s.Codigo()) == desejoMinusculo || comum::Minusculas(s.ID) == desejoMinusculo ||
          comum::IguaisSemCaixa(s.Cidade, desejo)) {
        return s;
      }
    }
    return comum::Falhar(
        fmt::format("não achei o servidor {}; veja a lista com \"tangerina servidores\"", comum::citar(desejo)));
  }

  // Own network in Brazil first, then own network anywhere, then anything; the heaviest of the
  // first tier that has a server, the earliest among equals.
  const std::function<bool(const api::Servidor&)> niveis[] = {
      [](const api::Servidor& s) { return deRedePropria(s) && comum::IguaisSemCaixa(s.Pais, "BR"); },
      deRedePropria,
      [](const api::Servidor&) { return true; },
  };
  for (const auto& qualifica : niveis) {
    const api::Servidor* melhor = nullptr;
    for (const api::Servidor& s : lista) {
      if (qualifica(s) && (melhor == nullptr || s.Peso > melhor->Peso)) melhor = &s;
    }
    if (melhor != nullptr) return *melhor;
  }
  return lista.front();  // not reached: the last tier takes every server
}

}  // namespace tangerina
