#pragma once
// What the machine offers for WireGuard and DNS, read afresh on every call. Nothing here
// changes the machine or fails: whatever cannot be read becomes a false fact, and an
// arrangement that cannot be told apart becomes "desconhecido", which refuses a connection
// rather than leaving queries that bypass the tunnel.

#include <string>
#include <utility>

namespace sistema {

// The machine's DNS arrangement: exactly one of the four values below.
using ModoDNS = std::string;
inline const ModoDNS ModoResolved = "systemd-resolved";
inline const ModoDNS ModoResolvconf = "resolvconf";
inline const ModoDNS ModoArquivo = "resolv.conf direto";
inline const ModoDNS ModoDesconhecido = "desconhecido";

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

// Examines the machine and decides its DNS mode; returns the mode and the facts behind it.
std::pair<ModoDNS, FatosDNS> DetectarDNS();

// The decision alone, a pure function of the facts.
ModoDNS Decidir(const FatosDNS& fatos);

// The mode, WireGuard in the kernel, the `wg` tool and whether systemd-resolved is sidelined.
Diagnostico Diagnosticar();

}  // namespace sistema
