#pragma once
// Running a program: the only way this code starts another process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"

namespace comum {

struct Execucao {
  std::string saida;          // standard output and standard error, interleaved as written
  std::optional<Erro> erro;   // could not start, or did not exit with status 0
  bool Ok() const { return !erro.has_value(); }
};

// (standard input, or empty for none; program found on PATH; arguments) -> output and error.
using Executor =
    std::function<Execucao(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args)>;

// posix_spawnp, no shell, no time limit. The error says "exit status N", "signal: NAME",
// or why the program could not be started.
Execucao ExecutorReal(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args);

// Where the program's output goes when not both streams are wanted: a key printed on standard
// output must not pick up a warning from standard error, and a yes/no probe wants neither.
struct OpcoesDeExecucao {
  bool descartarErroPadrao = false;
  bool descartarSaidaPadrao = false;
};
// ExecutorReal with those choices; discarded streams go to /dev/null.
Execucao Executar(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args,
                  OpcoesDeExecucao opcoes);

// Whether `programa` is found on PATH (as posix_spawnp would find it); its full path, or empty.
std::string ProcurarNoPath(const std::string& programa);

}  // namespace comum
