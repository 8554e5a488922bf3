#pragma once
// Keeping the blocked policy current while there is no tunnel: a change of network (new
// resolvers, a service that moved) gets the policy made afresh. (Our table itself is kept by the
// policy's keeper, guardiao.hpp, whatever the policy.) One watch per policy put in place, on a
// task of its own, started by the operation that put it there and stopped by the next one.

#include <cstdint>
#include <memory>

#include "comum/limitador.hpp"
#include "fila.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

class Servico;

class VigiaDoBloqueio {
 public:
  // `consultaPendente`: the service's name could not be looked up yet, and is tried again at once.
  VigiaDoBloqueio(Servico& servico, std::uint64_t geracao, std::unique_ptr<vigia::Fonte> fonte, bool consultaPendente);

  // What it follows: the network.
  static vigia::Opcoes Opcoes();

  // The task's body: returns once stopped or overtaken.
  void Rodar();
  // From any task; idempotent.
  void Parar() { fonte_->Parar(); }

 private:
  bool aoVigiar(const vigia::Ocorrencias& o);
  // Takes the turn, unless a newer operation was accepted.
  bool tomarAVez(Fila::Bilhete& vez);
  void refazerPelaRede(comum::Limitador::Instante agora);

  Servico& servico_;
  const std::uint64_t geracao_;
  std::unique_ptr<vigia::Fonte> fonte_;
  comum::Limitador limiteDaRede_;
  bool redePendente_ = false;
};

}  // namespace tangerinad
