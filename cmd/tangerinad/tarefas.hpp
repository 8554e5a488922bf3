#pragma once
// The daemon's tasks: the threads that handle requests, the resume task, the signal task.

#include <functional>

#include "comum/comum.hpp"

namespace tangerinad {

// Starts `corpo` on a detached thread with a modest stack (many requests may be handled at
// once). Fails instead of throwing when the system refuses another thread.
comum::Resultado<void> iniciarTarefa(std::function<void()> corpo);

// Runs one request's handler beside the others: on a thread that finished an earlier one and
// waits for more, or else on a new one, so handlers that block never queue behind each other.
// Only a few threads wait for work; the others end when they find none. Fails, like iniciarTarefa, only when no
// thread is free and the system refuses another.
comum::Resultado<void> tratar(std::function<void()> tratador);

}  // namespace tangerinad
