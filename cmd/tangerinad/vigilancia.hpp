#pragma once
// Keeping a raised connection working on a machine that changes under it: another network, a
// tunnel that died, DNS rewritten by another program, a resolver that restarted, our firewall
// table flushed or edited by another program, a server that stopped answering. One watch per
// connection, on a task of its own, started by the bring-up and stopped by whatever ends the
// connection. Each reaction takes the turn on the machine (see fila.hpp) like any operation,
// so it never interleaves with a bring-up or tear-down, and gives up as soon as a newer
// operation was accepted.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "fila.hpp"
#include "silencio.hpp"
#include "dns/dns.hpp"
#include "tunel/tunel.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

class Servico;

// The home route to send the escape route through: among the main table's routes of the
// server's family, the default route with the lowest metric that has a gateway and does not go
// through the tunnel (its device, or a gateway that is one of the tunnel's own addresses).
std::optional<tunel::RotaCasa> escolherRotaDeCasa(const std::vector<vigia::Rota>& rotas,
                                             const std::vector<std::string>& nomes,  // device of each route
                                             const tunel::Config& conexao);

// Rewrites that another program may force on /etc/resolv.conf within `janela` before we stop
// answering them; once the window has room again, the tunnel's file goes back (at the next tick
// at the latest), so a burst of renewals does not leave DNS broken for the rest of the
// connection.
inline constexpr int ReescritasPermitidas = 5;
inline constexpr std::chrono::seconds JanelaDeReescritas{30};
// The longest pause between two attempts to raise a dead tunnel again.
inline constexpr std::chrono::seconds PausaMaxima{60};

// Times the table may be put back within `JanelaDeReposicoes` before we wait: two programs
// fighting over the ruleset must not make either spin.
inline constexpr std::size_t ReposicoesPermitidas = 10;
inline constexpr std::chrono::seconds JanelaDeReposicoes{10};

class Vigilancia {
 public:
  // `geracao` is the service's count of accepted operations when the connection came up.
  Vigilancia(Servico& servico, std::uint64_t geracao, std::string servidor, std::unique_ptr<vigia::Vigia> vigia);

  // What to follow for a connection whose DNS was pointed at the tunnel by `aplicador`: the
  // network, our table, the clock, and whatever the applier says may undo its work.
  static vigia::Opcoes OpcoesPara(const dns::Aplicador* aplicador);

  // The task's body: returns once stopped or overtaken.
  void Rodar();
  // From any task; idempotent.
  void Parar() { vigia_->Parar(); }

 private:
  bool aoVigiar(const vigia::Ocorrencias& o);
  // Takes the turn on the machine and gives the connection's handle, unless a newer operation
  // was accepted (then nothing).
  tunel::Tunel* tomarAVez(Fila::Bilhete& vez);
  bool aindaEhMinha();
  void reapontarEscape(tunel::Tunel& t);
  // Asks the applier that pointed DNS at the tunnel to put it back if needed; after a service
  // it relies on restarted, tries a few times while the service settles.
  void reafirmarDns(tunel::Tunel& t, bool servicoReiniciou);
  // Our table as we left it, or put back whole; `o` says what was seen, for the log.
  void manterTabela(tunel::Tunel& t, const vigia::Ocorrencias& o);
  // One look at the counters: "conectado" <-> "com problema" when the server goes silent or
  // comes back. Takes no turn: it changes nothing on the machine.
  void vigiarSilencio();
  // After the interface died: "com problema", then attempts with growing pauses. True when
  // the tunnel is back, false when stopped or overtaken.
  bool religar();

  Servico& servico_;
  const std::uint64_t geracao_;
  const std::string servidor_;
  std::unique_ptr<vigia::Vigia> vigia_;

  std::deque<std::chrono::steady_clock::time_point> reescritas_;
  // Backing off from the resolver file after too many rewrites; cleared by the next rewrite of ours.
  bool desistiDoDns_ = false;
  bool janelaDeReescritasLivre(std::chrono::steady_clock::time_point agora);
  bool avisouLink_ = false;
  std::optional<tunel::RotaCasa> ultimaRota_;

  // The service's firewall seam.
  const bloqueio::Nft nft_;
  // The kernel's listing of our table as we last left it.
  std::string tabelaDeixada_;
  bool tabelaPendente_ = false;  // to be put back when the limit allows
  bool avisouLimite_ = false;
  std::deque<std::chrono::steady_clock::time_point> reposicoes_;

  Silencio silencio_;
  std::optional<std::int64_t> enviadoPelaInterface_;
};

}  // namespace tangerinad
