#pragma once
// Inside the package, and for its tests: the ranges every policy leaves open, and how a
// refusal reported by nft becomes our error.

#include <string>
#include <string_view>

#include "bloqueio/bloqueio.hpp"
#include "comum/comum.hpp"

namespace bloqueio {

// The networks a machine reaches without leaving its own link or site: printers, file shares,
// the router's pages. DNS is the exception, handled before these rules.
inline constexpr const char* redesLocais4 = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16";
// Link-local multicast (mDNS, LLMNR), discovery (SSDP) and the limited broadcast: none of them
// is routed off the link.
inline constexpr const char* gruposLocais4 = "224.0.0.0/24, 239.255.255.250, 255.255.255.255";
// The same for IPv6: the link's own addresses, and multicast scoped to the link.
inline constexpr const char* redesLocais6 = "fe80::/10";
inline constexpr const char* gruposLocais6 = "ff02::/16";

// Every policy's batch begins alike: our table replaced whole, the chain that refuses loudly,
// and the head of the output chain with loopback let through.
std::string AberturaDoLote();
// DNS over TLS or QUIC: refused where plain DNS is, so the local networks are no way round.
inline constexpr const char* dnsCifradoRecusado = "\t\tmeta l4proto { tcp, udp } th dport 853 goto recusar\n";

// The exclusion's pieces of a policy (exclusao.cpp): the route chain that marks the excluded
// programs' packets and the one that gives them the uplink's address, then the output rule that
// lets them out of any link but the tunnel's; in the blocked policy, the one output rule that
// lets the cgroup's sockets out.
std::string CadeiasDaExclusao(const Exclusao& exclusao, std::string_view interface);
std::string SaidaDaExclusao(std::string_view interface);
std::string SaidaDaExclusaoBloqueada(const Exclusao& exclusao);

// From nft's error messages (an "Error: ..." line, then the refused command and a line of
// carets under it) to one line naming the refused command and the reason; a kernel without
// nftables is recognised as such.
comum::Erro ExplicarRecusa(std::string_view mensagens);

}  // namespace bloqueio
