#pragma once
// What the machine offers for WireGuard and DNS, read afresh on every call. Nothing here
// changes the machine or fails: whatever cannot be read becomes a false fact, and an
// arrangement that cannot be told apart becomes "desconhecido", which refuses a connection
// rather than leaving queries that bypass the tunnel.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "comum/caminhos.hpp"

namespace sistema {

// The machine's DNS arrangement. The values are reached as sistema::ModoResolved and so on.
enum class ModoDNS { ModoResolved, ModoResolvconf, ModoArquivo, ModoDesconhecido };
using enum ModoDNS;

// The mode's text in the daemon's answers ("modo_dns") and in the marker of applied DNS. It is
// the mode's name for good: markers written by an earlier run are read back with ModoDoTexto.
std::string Texto(ModoDNS modo);
// The mode named by that text (exact); none for any other text.
std::optional<ModoDNS> ModoDoTexto(std::string_view texto);
// How the mode is shown to people (the diagnosis, the log). Free to change.
std::string Rotulo(ModoDNS modo);

// The facts about /etc/resolv.conf and the installed tools that the mode is decided from.
struct FatosDNS {
  bool ResolvConfEhLink = false;       // /etc/resolv.conf is itself a symbolic link
  std::string AlvoDoLink;              // its target text as stored (may be relative); empty if none
  bool ResolvConfExiste = false;       // exists when followed; a dangling link counts as absent
  bool TemStub = false;                // a nameserver entry is exactly 127.0.0.53 or 127.0.0.54
  bool TemResolvectl = false;          // `resolvectl` is on PATH
  bool TemResolvconfClassico = false;  // `resolvconf` is on PATH and is not resolvectl's alias
  bool ResolvconfGerencia = false;     // resolvconf manages the file

  bool operator==(const FatosDNS&) const = default;
};

// What the "diagnostico" request reports.
struct Diagnostico {
  ModoDNS Modo;
  bool WireGuardNoKernel = false;   // the running kernel offers WireGuard
  bool FerramentaWg = false;        // `wg` is on PATH
  bool ResolvedNaoGoverna = false;  // systemd-resolved is installed but does not govern resolv.conf

  bool operator==(const Diagnostico&) const = default;
};

// Examines the machine (its resolver file at caminhos.ResolvConf) and decides its DNS mode;
// returns the mode and the facts behind it.
std::pair<ModoDNS, FatosDNS> DetectarDNS(const comum::Caminhos& caminhos);

// The decision alone, a pure function of the facts.
ModoDNS Decidir(const FatosDNS& fatos);

// The mode, WireGuard in the kernel, the `wg` tool and whether systemd-resolved is sidelined.
Diagnostico Diagnosticar(const comum::Caminhos& caminhos);

}  // namespace sistema
