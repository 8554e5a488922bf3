#pragma once
// The WireGuard tunnel: the firewall that keeps traffic from going around it, the interface
// "wg-tg", the half routes that send all IPv4 (and IPv6, when the tunnel has an IPv6 address)
// into it, the host route that keeps the server reachable outside it, and DNS pointed at its
// resolver. Each of these is one step (passo.hpp); a handle holds the list in the order the
// bring-up applies it. Everything is done by running the system's `ip` and `wg` through an
// Executor and by handing the firewall's rules to its own seam, so the whole sequence (and its
// undo) can be recorded in tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "dns/dns.hpp"
#include "sistema/sistema.hpp"
#include "tunel/config.hpp"
#include "tunel/passo.hpp"

namespace tunel {

using comum::Executor;
// The real runner; the DNS appliers use the same one.
using comum::ExecutorReal;

// Reads the first default route of the family from `ip route show default` (IPv4) or
// `ip -6 route show default` (IPv6): the home route that a server of that family is reached by.
comum::Resultado<RotaCasa> RotaDeCasa(const Executor& exec, comum::Familia familia = comum::Familia::IPv4);

// The WireGuard file in the configuration directory (/etc/tangerina/wg-tg.conf): exists only
// while `wg setconf` reads it.
std::string CaminhoDaConf(const comum::Caminhos& caminhos);

// Whether a tear-down (or a failed bring-up) leaves the firewall in place: the recovery at
// start-up does, when the connection is about to be raised again, and so does every end of a
// connection after which the machine stays blocked, so nothing leaves in the clear until the
// next policy replaces the table.
enum class ManterBloqueio : bool { Nao, Sim };

// What a handle works through: the runner of `ip`, `wg` and the DNS appliers' programs, the
// firewall, how the machine's DNS is governed at the moment of asking, and whether a link
// exists (this process's network namespace by default).
struct Meios {
  Executor Exec;
  bloqueio::Nft Nft;
  std::function<sistema::ModoDNS()> DetectarModo;
  std::function<bool(const std::string&)> ExisteEnlace = {};
  // The daemon's keeper of the policy in force (passo.hpp's Ambiente::porPolitica); empty: none.
  std::function<comum::Resultado<void>(const bloqueio::Politica&)> PorPolitica = {};
};

// Whether a link of this name exists in this process's network namespace.
bool ExisteEnlaceReal(const std::string& nome);

class Tunel;
// A handle over the machine's tunnel state, keeping its files where `caminhos` says; runs
// nothing itself. Without `meios`, it works on this machine.
Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios);
Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos);

class Tunel {
 public:
  // Applies the steps in order; on failure what was done is undone before the error returns,
  // the firewall excepted when asked to keep it.
  comum::Resultado<void> Subir(Config cfg, ManterBloqueio aoFalhar = ManterBloqueio::Nao);
  // Undoes every step in reverse from the machine's state alone, the firewall last (unless
  // asked to keep it). Never fails; an undo that did not work is logged.
  comum::Resultado<void> Descer(ManterBloqueio manter = ManterBloqueio::Nao);

  // The configuration last raised by this handle, without the private key; none when down.
  const std::optional<Config>& Aplicado() const { return aplicado; }
  // The applier that pointed DNS at the tunnel in the bring-up of this handle; none when down.
  dns::Aplicador* DNS() const;

  // The steps, in the order the bring-up applies them (the firewall first).
  const std::vector<std::unique_ptr<Passo>>& Passos() const { return passos; }
  // The step of a protection.
  Passo& PassoDe(Protecao qual) const;
  // Whether a step of the raised connection is in place, asked of the machine.
  comum::Resultado<bool> Presente(Protecao qual) const;
  // Re-asserts a step of the connection raised by this handle; fails when none is raised.
  comum::Resultado<Reafirmacao> Reafirmar(Protecao qual, const Momento& momento);
  // What may undo the raised connection's steps, all of them together.
  Vigiado OQueVigiar() const;

  // The home gateway and device the escape route goes through.
  const std::string& Gateway() const;
  const std::string& SaidaDev() const;
  // Moves the escape route of the raised connection to another home gateway and device (the
  // machine changed networks), remembers them so that the tear-down removes the route that
  // really exists, and sets the peer's endpoint again.
  comum::Resultado<void> ReapontarEscape(const std::string& novoGateway, const std::string& novoDev);

 private:
  friend Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios);
  // Tests swap the runners for recording ones and reach the inner steps.
  friend struct AcessoDeTeste;
  Tunel() = default;

  Ambiente ambiente() const {
    return {exec, execDns, nft, caminhos, existeEnlace, DetectarModo, Registrar, porPolitica};
  }
  // Undoes the steps before `ate`, in reverse, down to `desde`.
  void desfazerAte(std::size_t ate, std::size_t desde = 0);

  Executor exec;
  Executor execDns;
  bloqueio::Nft nft;
  comum::Caminhos caminhos;
  std::function<bool(const std::string&)> existeEnlace;
  std::function<comum::Resultado<void>(const bloqueio::Politica&)> porPolitica;
  std::optional<Config> aplicado;
  std::vector<std::unique_ptr<Passo>> passos;

 public:
  // Tells the machine's DNS mode at the moment of the call; replaceable.
  std::function<sistema::ModoDNS()> DetectarModo;
  // Where this handle reports what it chose (which WireGuard implementation) and what it could
  // not undo; one line per call. By default the daemon's log on standard error.
  std::function<void(std::string_view)> Registrar;
};

}  // namespace tunel
