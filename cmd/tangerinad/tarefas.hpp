#pragma once
// The daemon's tasks: the threads that handle requests, the resume task, the signal task.

#include <cstddef>
#include <functional>

#include "comum/comum.hpp"

namespace tangerinad {

// Starts `corpo` on a detached thread with a modest stack (many requests may be handled at
// once). Fails instead of throwing when the system refuses another thread.
comum::Resultado<void> iniciarTarefa(std::function<void()> corpo);

// Which threads a handler runs on. Handlers that work on the machine ("conectar",
// "desconectar") wait for each other's turn and may hold a thread for long; the others
// ("status", "chave", "diagnostico") have threads of their own, so they are answered while a
// bring-up or a flood of tear-downs waits.
enum class Vaga { Maquina, Consulta };

// At most this many threads run the handlers of each Vaga; more requests wait in line.
inline constexpr std::size_t TratadoresPorVaga = 8;

// Runs one request's handler beside the others: on a thread of its Vaga that finished an
// earlier one and waits for more, on a new one while there are fewer than TratadoresPorVaga,
// or else, in arrival order, once one of them is free. Only a few threads wait for work; the
// others end when they find none. Fails, like iniciarTarefa, only when a new thread is needed
// and the system refuses it.
comum::Resultado<void> tratar(Vaga vaga, std::function<void()> tratador);

}  // namespace tangerinad
