#pragma once
// Keeping the blocked policy in place while there is no tunnel: another program's flush or edit
// of our table is put back within the same limits as while connected, and a change of network
// (new resolvers, a service that moved) gets the policy made afresh. One watch per policy put in
// place, on a task of its own, started by the operation that put it there and stopped by the
// next one.

#include <cstdint>
#include <memory>
#include <string>

#include "comum/limitador.hpp"
#include "fila.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

class Servico;

class VigiaDoBloqueio {
 public:
  // `referencia`: the kernel's listing of our table right after the transaction that put the
  // policy in place, taken while still holding the turn; `consultaPendente`: the service's name
  // could not be looked up yet, and is tried again at once.
  VigiaDoBloqueio(Servico& servico, std::uint64_t geracao, std::unique_ptr<vigia::Fonte> fonte, std::string referencia,
                  bool consultaPendente);

  // What it follows: our table and the network.
  static vigia::Opcoes Opcoes();

  // The task's body: returns once stopped or overtaken.
  void Rodar();
  // From any task; idempotent.
  void Parar() { fonte_->Parar(); }

 private:
  bool aoVigiar(const vigia::Ocorrencias& o);
  // Takes the turn, unless a newer operation was accepted.
  bool tomarAVez(Fila::Bilhete& vez);
  // Each returns false when the policy is no longer this watch's.
  bool manterTabela(const vigia::Ocorrencias& o, comum::Limitador::Instante agora);
  bool refazerPelaRede(comum::Limitador::Instante agora);

  Servico& servico_;
  const std::uint64_t geracao_;
  std::unique_ptr<vigia::Fonte> fonte_;
  std::string referencia_;
  comum::Limitador limiteDaTabela_;
  comum::Limitador limiteDaRede_;
  bool tabelaPendente_ = true;  // compared once at the start, as the connection's watch does
  bool redePendente_ = false;
  bool avisou_ = false;
};

}  // namespace tangerinad
