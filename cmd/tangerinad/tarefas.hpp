#pragma once
// The daemon's tasks: one thread per request being handled, the resume task, the signal task.

#include <functional>

#include "comum/comum.hpp"

namespace tangerinad {

// Starts `corpo` on a detached thread with a modest stack (many requests may be handled at
// once). Fails instead of throwing when the system refuses another thread.
comum::Resultado<void> iniciarTarefa(std::function<void()> corpo);

}  // namespace tangerinad
