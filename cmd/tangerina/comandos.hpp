#pragma once
// The client's one table of commands and options. Dispatch, the scan of the arguments, the help
// text and the shells' completions are all made from it, so a new command is one row in
// comandos.cpp and nothing else.

#include <span>
#include <string>
#include <string_view>

#include "cliente.hpp"

namespace tangerina {

// What the scan of the arguments hands to a command.
struct Contexto {
  api::Prazo prazo;
  std::string_view servidor;
};

struct Comando {
  std::string_view palavra;
  // Its line in the help text.
  std::string_view resumo;
  comum::Resultado<void> (*executar)(const Contexto& contexto);
};

enum class Efeito {
  Ajuda,     // prints the help and ends the scan
  Json,      // turns JSON output on
  Servidor,  // the next argument, whatever it is, is the server wish
};

struct Opcao {
  std::string_view palavra;
  Efeito efeito;
  // What completions show beside it; also its line in the help text when naAjuda.
  std::string_view resumo;
  bool naAjuda;
  // The one command it belongs to, for completions; empty for any.
  std::string_view comando;
};

extern const std::span<const Comando> comandos;
// Also the word "ajuda", which asks for help wherever it stands, as the options do.
extern const std::span<const Opcao> opcoes;
// The examples at the end of the help text.
extern const std::span<const std::string_view> exemplos;

// The row of a command word or of an option, compared byte for byte; nullptr when none.
const Comando* acharComando(std::string_view palavra);
const Opcao* acharOpcao(std::string_view palavra);

// An option word begins with "-"; "ajuda" is a word of the table that is completed among the
// commands.
inline bool ehOpcao(std::string_view palavra) {
  return palavra.starts_with('-');
}

// Completion scripts for bash, zsh and fish, made from the table.
std::string completarBash();
std::string completarZsh();
std::string completarFish();

}  // namespace tangerina
