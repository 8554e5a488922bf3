#pragma once
// The daemon's tasks: one thread per accepted connection, the resume task, the signal task.

#include <functional>

#include "comum/comum.hpp"
#include "escutar.hpp"
#include "servico.hpp"

namespace tangerinad {

// Starts `corpo` on a detached thread with a modest stack (thousands of connections may be
// served at once). Fails instead of throwing when the system refuses another thread.
comum::Resultado<void> iniciarTarefa(std::function<void()> corpo);

// Accepts connections until the listener is closed, each served on its own task.
void lacoDeAceitacao(Servico& servico, Ouvinte& ouvinte);

}  // namespace tangerinad
