#pragma once
// The policy in force on the machine, one value, and the one watch that keeps our table holding
// it. Every operation hands its policy here (the tunnel's rules, the blocked policy, or none),
// and the table is replaced whole, in one transaction, under this object's lock. The watch runs
// on a task of its own from the first policy on and needs no turn on the machine: a transaction
// is atomic and the lock is held for one transaction only, so another program's flush is put
// back at once also while a bring-up's slow program runs, a lookup waits or a status answer is
// being made.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "comum/limitador.hpp"
#include "maquina.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

class Guardiao {
 public:
  explicit Guardiao(const Maquina& maquina);
  Guardiao(const Guardiao&) = delete;
  Guardiao& operator=(const Guardiao&) = delete;

  // Puts `politica` in force: our table replaced whole (removed, for Livre) and listed right
  // after, the reference the watch compares with. A refused transaction changes nothing, the
  // policy in force included. The first policy with a table starts the watch.
  comum::Resultado<void> Por(const bloqueio::Politica& politica);
  // Our table is gone and none is wanted: the policy in force is Livre, without a transaction.
  void Largar();
  // The exclusion's cgroup may have been made (again) since the table was made: when the table
  // names another cgroup than the one there now, it is made afresh.
  void ExclusaoTalvezMudou();

  // Called after the watch put the table back; `quem`, the programs that changed it, when the
  // kernel told. Set once, before the first policy.
  std::function<void(const std::vector<std::string>& quem)> AoReparar;

  // What the watch follows: our table only.
  static vigia::Opcoes Opcoes();

 private:
  // Both under `mu_`.
  comum::Resultado<void> aplicar(const bloqueio::Politica& politica);
  void manter(const vigia::Ocorrencias& o, comum::Limitador::Instante agora);
  bool aoVigiar(const vigia::Ocorrencias& o);
  void iniciarVigia();

  const Maquina& maquina_;
  std::mutex mu_;
  // None before the first policy of this run: a table an earlier run left is kept as it is, not
  // watched, until an operation decides.
  std::optional<bloqueio::Politica> emVigor_;
  // The listing right after our own transaction; none when that listing failed, and the next
  // look takes what it finds (news of another program's change aside) instead of calling our own
  // table someone else's doing.
  std::optional<std::string> referencia_;
  // The exclusion's cgroup the table names (its identity), none when it names none.
  std::optional<std::uint64_t> exclusao_;
  comum::Limitador limite_;
  bool pendente_ = true;  // compared once at the start: an edit before the watch began is no news
  bool avisou_ = false;   // the full window's line was written for this stretch
  bool avisouLeitura_ = false;
  std::shared_ptr<vigia::Fonte> fonte_;
};

}  // namespace tangerinad
