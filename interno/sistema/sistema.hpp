#pragma once
// What the machine offers for WireGuard and DNS, read afresh on every call.

#include <string>

namespace sistema {

// The machine's DNS arrangement: exactly one of the four values below.
using ModoDNS = std::string;
inline const ModoDNS ModoResolved = "systemd-resolved";
inline const ModoDNS ModoResolvconf = "resolvconf";
inline const ModoDNS ModoArquivo = "resolv.conf direto";
inline const ModoDNS ModoDesconhecido = "desconhecido";

}  // namespace sistema
