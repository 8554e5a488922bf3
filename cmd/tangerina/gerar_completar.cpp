// Writes the shells' completion scripts, made from the client's table of commands, into the
// directory given: tangerina (bash), _tangerina (zsh) and tangerina.fish. Run by the build.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "comandos.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("uso: gerar-completar DIRETÓRIO\n", stderr);
    return 2;
  }
  const std::filesystem::path destino = argv[1];
  const std::pair<const char*, std::string> arquivos[] = {
      {"tangerina", tangerina::completarBash()},
      {"_tangerina", tangerina::completarZsh()},
      {"tangerina.fish", tangerina::completarFish()},
  };
  for (const auto& [nome, texto] : arquivos) {
    std::ofstream saida(destino / nome, std::ios::binary | std::ios::trunc);
    saida << texto;
    if (!saida.flush()) {
      std::fprintf(stderr, "gerar-completar: não consegui escrever %s\n", (destino / nome).c_str());
      return 1;
    }
  }
  return 0;
}
