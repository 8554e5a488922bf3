#pragma once
// The WireGuard tunnel: the firewall that keeps traffic from going around it, the interface
// "wg-tg", the half routes that send all IPv4 (and IPv6, when the tunnel has an IPv6 address)
// into it, the host route that keeps the server reachable outside it, and DNS pointed at its
// resolver. Everything is done by running the system's `ip` and `wg` through an Executor and by
// handing the firewall's rules to its own seam, so the whole sequence (and its undo) can be
// recorded in tests.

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

namespace tunel {

// The one interface this program ever creates.
inline const std::string Interface = "wg-tg";

// What one connection needs, every value already checked where it came in. The daemon fills
// every field before raising the tunnel.
struct Config {
  std::string ChavePrivada;                              // this computer's private key, never logged nor kept after use
  std::string ChavePublicaServidor;                      // the server's public key
  comum::Endpoint Endpoint;                              // host and port, as received
  std::vector<comum::EnderecoComPrefixo> EnderecoInterno;  // the interface's addresses, one or more
  comum::Endereco Resolvedor;                            // the DNS resolver reached through the tunnel
  std::optional<comum::Endereco> IPDoEndpoint;           // the server's address, already resolved from Endpoint

  bool operator==(const Config&) const = default;
};

using comum::Executor;
// The real runner; the DNS appliers use the same one.
using comum::ExecutorReal;

// The gateway and device through which the machine reaches the internet without the tunnel:
// read from `ip` here, and from the kernel's own routing events by the daemon's watch.
struct RotaCasa {
  std::string Gateway;
  std::string Dev;
  bool operator==(const RotaCasa&) const = default;
};

// Reads the first default route of the family from `ip route show default` (IPv4) or
// `ip -6 route show default` (IPv6): the home route that a server of that family is reached by.
comum::Resultado<RotaCasa> RotaDeCasa(const Executor& exec, comum::Familia familia = comum::Familia::IPv4);

// The WireGuard file in the configuration directory (/etc/tangerina/wg-tg.conf): exists only
// while `wg setconf` reads it.
std::string CaminhoDaConf(const comum::Caminhos& caminhos);

// Whether a tear-down leaves the firewall in place: only the recovery at start-up does, when the
// connection is about to be raised again, so nothing leaves in the clear meanwhile.
enum class ManterBloqueio : bool { Nao, Sim };

// What a handle works through: the runner of `ip`, `wg` and the DNS appliers' programs, the
// firewall, and how the machine's DNS is governed at the moment of asking.
struct Meios {
  Executor Exec;
  bloqueio::Nft Nft;
  std::function<sistema::ModoDNS()> DetectarModo;
};

class Tunel;
// A handle over the machine's tunnel state, keeping its files where `caminhos` says; runs
// nothing itself. Without `meios`, it works on this machine.
Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios);
Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos);

class Tunel {
 public:
  // Raises the tunnel; on failure everything done so far is undone before the error returns.
  comum::Resultado<void> Subir(Config cfg);
  // Removes the tunnel, DNS included, from the machine's state alone, the firewall last (unless
  // asked to keep it). Never fails.
  comum::Resultado<void> Descer(ManterBloqueio manter = ManterBloqueio::Nao);
  // Raises the interface again, for a connection raised by this handle whose interface went
  // away (its userspace process died, someone deleted it): WireGuard, address, half routes.
  // The firewall, DNS and the escape route outlive the interface and are left as they are, also
  // on failure, when only what this call made is removed.
  comum::Resultado<void> Religar(Config cfg);

  // The configuration last raised by this handle, without the private key; none when down.
  const std::optional<Config>& Aplicado() const { return aplicado; }
  // The applier that pointed DNS at the tunnel in the bring-up of this handle, for keeping it
  // there; none when down.
  dns::Aplicador* DNS() const { return dnsAplicado.get(); }

  // The home gateway and device the escape route goes through.
  const std::string& Gateway() const { return gateway; }
  const std::string& SaidaDev() const { return saidaDev; }
  // Moves the escape route of the raised connection to another home gateway and device (the
  // machine changed networks) with `ip route replace`, and remembers them, so that the
  // tear-down removes the route that really exists; then sets the peer's endpoint again.
  comum::Resultado<void> ReapontarEscape(const std::string& novoGateway, const std::string& novoDev);

 private:
  friend Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios);
  // Tests swap the runners for recording ones and reach the inner steps.
  friend struct AcessoDeTeste;
  Tunel() = default;

  comum::Resultado<void> rotaEscape(const comum::Endereco& ip, bool adicionar);
  comum::Resultado<void> configurarWireGuard(const Config& cfg);
  comum::Resultado<void> criarInterface();
  // Takes the firewall away; a failure is logged, never returned (the machine stays blocked).
  void RemoverBloqueio();
  comum::Resultado<void> subirInterface(const Config& cfg);
  void desfazer(dns::Aplicador* aplicador, const Config& cfg);

  Executor exec;
  Executor execDns;
  bloqueio::Nft nft;
  std::string gateway;
  std::string saidaDev;
  comum::Caminhos caminhos;
  std::optional<Config> aplicado;
  std::shared_ptr<dns::Aplicador> dnsAplicado;

 public:
  // Tells the machine's DNS mode at the moment of the call; replaceable.
  std::function<sistema::ModoDNS()> DetectarModo;
  // Where this handle reports what it chose (which WireGuard implementation); one line per call.
  // By default the daemon's log on standard error.
  std::function<void(std::string_view)> Registrar;
};

}  // namespace tunel
