#pragma once
// The request loop: one thread and one epoll set own every accepted connection until its
// request line is complete, so a client that connects and says nothing costs a descriptor and
// a small buffer, never a thread. A complete request goes to a task of its own (its handler may
// block for long); one that misses the deadline is closed unanswered.

#include <chrono>

#include "escutar.hpp"
#include "servico.hpp"

namespace tangerinad {

// Accepts and gathers requests until the listener is closed. `prazo` is how long a connection
// may take from its acceptance to its answer; only tests shorten it.
void lacoDeAceitacao(Servico& servico, Ouvinte& ouvinte,
                     std::chrono::steady_clock::duration prazo = PrazoDeAtendimento);

}  // namespace tangerinad
