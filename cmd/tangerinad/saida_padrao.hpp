#pragma once
// Running `wg` for what it prints on standard output alone. The shared Executor mixes standard
// error into its output; for the key that output is written to privada.key, and for the byte
// count a warning line could be mistaken for a peer's line, so standard error is discarded here.

#include <string>
#include <string_view>
#include <vector>

#include "comum/comum.hpp"

namespace tangerinad {

// Like comum::ExecutorReal, but `saida` holds standard output only; standard error goes to
// /dev/null. The error says why the program could not be started or how it ended.
comum::Execucao executarSoSaida(std::string_view entrada, const std::string& programa,
                                const std::vector<std::string>& args);

}  // namespace tangerinad
