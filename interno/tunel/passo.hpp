#pragma once
// One protection of a raised connection: the firewall table, the escape route, the interface,
// DNS. Every step is shaped like dns::Aplicador: it applies itself from the typed configuration,
// undoes itself (tolerantly, and from the machine when it holds no record of its own, as the
// recovery at start-up needs), tells from the machine whether it is in place, says what on the
// machine can undo it, and re-asserts itself. The bring-up, the tear-down, the recovery and the
// watch all walk the same list of steps; a new protection is one more step.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "comum/segredo.hpp"
#include "dns/dns.hpp"
#include "sistema/sistema.hpp"
#include "tunel/config.hpp"

namespace tunel {

// What every step works through: handed by the handle at each call, so a step keeps nothing
// of the machine but its own record.
struct Ambiente {
  const comum::Executor& exec;
  const comum::Executor& execDns;
  const bloqueio::Nft& nft;
  const comum::Caminhos& caminhos;
  // Whether a link of this name exists in this network namespace.
  const std::function<bool(const std::string&)>& existeEnlace;
  const std::function<sistema::ModoDNS()>& detectarModo;
  // The daemon's log, one line per call.
  const std::function<void(std::string_view)>& registrar;
  // Where the daemon keeps the policy in force: the firewall step hands its rules (or, undone,
  // no table) to it instead of the firewall, and the daemon's one watch keeps the table. Empty:
  // the step works the firewall itself.
  const std::function<comum::Resultado<void>(const bloqueio::Politica&)>& porPolitica;
};

// Which protection a step is: the watch words its log lines by it.
enum class Protecao { Bloqueio, Escape, Enlace, DNS };  // Enlace: the interface and what dies with it

// What on the machine may undo a step behind our back, for the watch to follow.
struct Vigiado {
  bool Rede = false;                             // links and routes of the main table
  std::vector<std::string> Enlaces;              // links whose removal undoes it
  bool Tabela = false;                           // our nftables table
  std::vector<std::string> Arquivos;             // full paths
  std::vector<std::string> NomesNoBarramento;    // bus names of services that forget us on a restart
};

// What the watch knows when it asks a step to re-assert itself.
struct Momento {
  // The escape route's way home as the kernel's routes say right now; none when there is none.
  std::optional<RotaCasa> Casa;
  // The home route of a family changed, the server's or not: the table of the programs run
  // outside the tunnel points at it again.
  bool CasaDaExclusaoMudou = false;
  // False while backing off from a fight: what another program wrote is only taken note of.
  bool Reescrever = true;
  // The private key, for a step that must be made again from nothing (the interface).
  std::function<comum::Resultado<comum::Segredo>()> LerChave;
};

using dns::Reafirmacao;

class Passo {
 public:
  virtual ~Passo() = default;
  virtual Protecao Qual() const = 0;
  // Checks what applying needs before any step touches the machine.
  virtual comum::Resultado<void> Preparar(const Ambiente&, const Config&) { return {}; }
  virtual comum::Resultado<void> Aplicar(const Ambiente& amb, const Config& cfg) = 0;
  // Never fails: an undo that did not work is logged, with what the program said.
  virtual void Desfazer(const Ambiente& amb) = 0;
  // Asked of the kernel and the files, never of memory.
  virtual comum::Resultado<bool> Presente(const Ambiente& amb) const = 0;
  virtual Vigiado OQueVigiar() const = 0;
  // Looks at the machine afresh and puts this step back if another program undid it. A failure
  // comes back already saying what happened, for the log.
  virtual comum::Resultado<Reafirmacao> Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) = 0;
};

// A failed undo, in the log: what was undone, why it failed and what the program printed.
void RegistrarDesfazerQueFalhou(const Ambiente& amb, std::string_view oQue, const comum::Erro& erro);
void RegistrarDesfazerQueFalhou(const Ambiente& amb, std::string_view oQue, const comum::Execucao& r);

}  // namespace tunel
