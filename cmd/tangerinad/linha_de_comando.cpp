/*
 * Builds the daemon's options from the defaults, with the last -socket given replacing the path.
 * Help and malformed arguments end the process here, with status 0 and 2, so a return means every
 * option read was understood.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "escutar.hpp"

namespace tangerinad {

namespace {

void mostrarUso(std::FILE* saida) {
  fmt::print(saida,
             "Uso: tangerinad [-socket CAMINHO]\n"
             "  -socket string\n"
             "    \tcaminho do socket Unix (padrão \"{}\")\n",
             comum::Caminhos{}.Socket);
}

[[noreturn]] void recusar(const std::string& motivo) {
  fmt::print(stderr, "{}\n", motivo);
  mostrarUso(stderr);
  std::exit(2);
}

}  // namespace

Opcoes lerLinhaDeComando(int argc, char** argv) {
  Opcoes opcoes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Options start with one or two dashes; the first argument that is not one ends them.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view nome = arg.substr(1);
    if (nome[0] == '-') {
      nome.remove_prefix(1);
      if (nome.empty()) break;  // "--" ends the options
    }
    // Two dashes at most are stripped: "---socket" gets here as "-socket" and is refused.
    if (nome.empty() || nome[0] == '-' || nome[0] == '=') recusar(fmt::format("opção malformada: {}", arg));
    std::string_view valor;
    bool temValor = false;
    // The first '=' splits, so "-socket=/a=b" gives "/a=b", and "-socket=" counts as given, with
    // an empty value.
    if (const auto igual = nome.find('='); igual != std::string_view::npos) {
      valor = nome.substr(igual + 1);
      nome = nome.substr(0, igual);
      temValor = true;
    }
    if (nome == "h" || nome == "help") {
      mostrarUso(stderr);
      std::exit(0);
    }
    if (nome != "socket") recusar(fmt::format("opção desconhecida: -{}", nome));
    if (!temValor) {
      if (i + 1 >= argc) recusar("a opção -socket precisa de um valor");
      // Advancing i takes the next argument as the value even if it starts with a dash.
      valor = argv[++i];
    }
    opcoes.caminhos.Socket = std::string(valor);
  }
  return opcoes;
}

}  // namespace tangerinad
