#pragma once
// Running a program: the only way this code starts another process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"

namespace comum {

struct Execucao {
  std::string saida;          // standard output and standard error, interleaved as written
  std::optional<Erro> erro;   // could not start, did not exit with status 0, ran out of time or output
  bool Ok() const { return !erro.has_value(); }
};

// (standard input, or empty for none; program found on PATH; arguments) -> output and error.
using Executor =
    std::function<Execucao(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args)>;

// How long a program may run when the caller says nothing else: `ip`, `wg` and the DNS tools
// answer in milliseconds, so only a stuck one ever reaches it.
inline constexpr std::chrono::milliseconds PrazoPadrao{10'000};
// After SIGTERM, how long a program has to end before SIGKILL.
inline constexpr std::chrono::milliseconds ToleranciaAoParar{500};
// The most output kept from one run; a program that writes more is stopped.
inline constexpr std::size_t LimiteDeSaida = 1 << 20;

struct OpcoesDeExecucao {
  // Where the program's output goes when not both streams are wanted: a key printed on standard
  // output must not pick up a warning from standard error, and a yes/no probe wants neither.
  // Discarded streams go to /dev/null.
  bool descartarErroPadrao = false;
  bool descartarSaidaPadrao = false;
  // On expiry the program (and whatever it started and left in its process group) gets SIGTERM,
  // then SIGKILL after ToleranciaAoParar.
  std::chrono::milliseconds prazo = PrazoPadrao;
  std::size_t limiteDeSaida = LimiteDeSaida;
  // Variables of this process passed on besides PATH and LC_ALL=C; none by default, so nothing in
  // the caller's environment changes how a program behaves or what its output looks like.
  std::vector<std::string> herdar{};
};

// posix_spawnp, no shell, in a process group of its own. The program sees only PATH (this
// process's) and LC_ALL=C, plus what `opcoes.herdar` names. The call ends when the program
// exits: output written afterwards by something it left running in the background (a daemon
// that kept the pipe) is read for a moment and then no longer waited for.
// The error says "exit status N", "signal: NAME", why the program could not be started, or that
// it ran past its deadline or its output cap (it was then stopped).
Execucao Executar(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args,
                  OpcoesDeExecucao opcoes);

// Executar with the default options.
Execucao ExecutorReal(std::string_view entrada, const std::string& programa, const std::vector<std::string>& args);

// An Executor like ExecutorReal whose runs have `prazo` instead of the default deadline.
Executor ExecutorComPrazo(std::chrono::milliseconds prazo);

// Whether `programa` is found on PATH (as posix_spawnp would find it); its full path, or empty.
std::string ProcurarNoPath(const std::string& programa);

}  // namespace comum
