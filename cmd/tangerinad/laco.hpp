#pragma once
// The request loop: one thread and one epoll set own every accepted connection until its
// request line is complete, so a client that connects and says nothing costs a descriptor and
// a small buffer, never a thread. A complete request for a command of the table goes to a
// handler thread (tarefas.hpp; it may block for long), a refused or unknown one is answered
// here (written as fast as the client reads it, never waited for), and one that misses the
// deadline is closed unanswered.

#include <chrono>

#include "escutar.hpp"
#include "servico.hpp"

namespace tangerinad {

// Accepts and gathers requests until the listener is closed. `prazo` is how long a connection
// may take from its acceptance to its answer; only tests shorten it.
void lacoDeAceitacao(Servico& servico, Ouvinte& ouvinte,
                     std::chrono::steady_clock::duration prazo = PrazoDeAtendimento);

}  // namespace tangerinad
