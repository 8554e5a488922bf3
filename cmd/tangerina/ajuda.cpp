#include <fmt/format.h>

#include "comandos.hpp"

namespace tangerina {

namespace {

std::string montarAjuda() {
  std::string texto =
      "Tangerina VPN — conexão com IP brasileiro.\n"
      "\n"
      "Uso:\n"
      "  tangerina <comando> [opções]\n"
      "\n"
      "Comandos:\n";
  // Every word of the table is ASCII, so padding by bytes lines the columns up.
  for (const Comando& c : comandos) texto += fmt::format("  {:<14}{}\n", c.palavra, c.resumo);
  texto += "\nOpções:\n";
  for (const Opcao& o : opcoes) {
    if (o.naAjuda) texto += fmt::format("  {:<14}{}\n", o.palavra, o.resumo);
  }
  texto += "\nExemplos:\n";
  for (std::string_view e : exemplos) texto += fmt::format("  {}\n", e);
  return texto;
}

}  // namespace

const std::string& textoDeAjuda() {
  static const std::string texto = montarAjuda();
  return texto;
}

}  // namespace tangerina
