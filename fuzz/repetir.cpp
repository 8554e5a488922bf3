// The test build's stand-in for libFuzzer's main: every file of the directories given goes once
// through the target, under the test build's sanitizers, so the seeds and every input that once
// broke a reader keep being checked without the fuzzing toolchain. A directory without a file
// is a failure: a target whose seeds went missing would otherwise pass having checked nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s DIRETÓRIO...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> arquivos;
    std::error_code erro;
    for (const auto& entrada : std::filesystem::directory_iterator(argv[i], erro)) {
      if (entrada.is_regular_file()) arquivos.push_back(entrada.path());
    }
    if (erro || arquivos.empty()) {
      std::fprintf(stderr, "%s: nenhuma entrada em %s\n", argv[0], argv[i]);
      return 1;
    }
    std::sort(arquivos.begin(), arquivos.end());
    for (const auto& arquivo : arquivos) {
      std::ifstream entrada(arquivo, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(entrada)), std::istreambuf_iterator<char>());
      if (!entrada.eof() && entrada.fail()) {
        std::fprintf(stderr, "%s: não consegui ler %s\n", argv[0], arquivo.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", arquivo.filename().c_str());
      (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu entradas de %s\n", arquivos.size(), argv[i]);
  }
  return 0;
}
