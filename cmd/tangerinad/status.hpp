#pragma once

#include <cstdint>

namespace tangerinad {

// Bytes received through the tunnel, from `wg show wg-tg transfer`; 0 when it cannot tell.
std::int64_t recebidoNoTunel();

}  // namespace tangerinad
