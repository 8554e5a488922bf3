#pragma once
// Inside the package, and for its tests: how a refusal reported by nft becomes our error.

#include <string_view>

#include "comum/comum.hpp"

namespace bloqueio {

// From nft's error messages (an "Error: ..." line, then the refused command and a line of
// carets under it) to one line naming the refused command and the reason; a kernel without
// nftables is recognised as such.
comum::Erro ExplicarRecusa(std::string_view mensagens);

}  // namespace bloqueio
