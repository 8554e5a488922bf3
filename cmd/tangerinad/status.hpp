#pragma once

#include <chrono>
#include <cstdint>

#include "maquina.hpp"

namespace tangerinad {

// "status" holds the situation's lock while it asks the machine, so a probe that hangs would
// hold up "conectar" and "desconectar" too: its programs get this much time, far more than a
// healthy `wg show` needs.
inline constexpr std::chrono::milliseconds PrazoDasSondas{2000};

// Bytes received through the tunnel, from `wg show wg-tg transfer`; 0 when it cannot tell,
// including when `wg` does not answer within PrazoDasSondas.
std::int64_t recebidoNoTunel(const Maquina& maquina);

}  // namespace tangerinad
