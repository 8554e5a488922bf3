#pragma once
// The moves of the connection's situation, named once: where each one goes and the situations it
// may leave from. Servico::trocar refuses a move from anywhere else, so a reaction that comes
// late (the server answering again after the user disconnected) cannot undo a newer state.

#include <array>
#include <string_view>
#include <vector>

#include "protocolo/protocolo.hpp"

namespace tangerinad {

enum class Movimento {
  Conectar,       // "conectar" accepted: an operation opens
  Desistir,       // the bring-up ended before the tunnel was raised: back to "desligado"
  FalharAoSubir,  // raising the tunnel failed
  Subir,          // the tunnel is up: connected, and watched from now on
  Desconectar,    // "desconectar" accepted: an operation opens
  Desligar,       // the tear-down ended
  Cair,           // the watch saw the interface go away
  Religar,        // the watch raised it again
  Calar,          // the server stopped answering
  Voltar,         // ...and answers again
};

struct Transicao {
  Movimento movimento;
  std::string_view nome;
  protocolo::Situacao para;
  // The situations it may leave from.
  std::vector<protocolo::Situacao> de;
};

// Every move, once.
const std::array<Transicao, 10>& Transicoes();
const Transicao& TransicaoDe(Movimento movimento);
// Whether `movimento` may leave from `situacao`.
bool PodeSair(Movimento movimento, protocolo::Situacao situacao);

}  // namespace tangerinad
