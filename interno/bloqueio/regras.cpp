// The rules of one connection, as nft text. Every value placed in the text is a typed address
// or a number written back by us, so nothing received can add a rule, close a block early or
// name another table.

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "bloqueio/interno.hpp"

namespace bloqueio {

namespace {

bool nomeDeInterfaceValido(std::string_view nome) {
  // The kernel's limit is 15 bytes; the characters are the ones `ip` itself would accept
  // without quoting, and none of them means anything inside an nft string.
  if (nome.empty() || nome.size() > 15) return false;
  for (char c : nome) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// "ip daddr 203.0.113.7" or "ip6 daddr 2001:db8::7".
std::string combina(const char* direcao, const Endereco& e) {
  return fmt::format("{} {} {}", e.V6() ? "ip6" : "ip", direcao, e.texto);
}

// The tunnel's own packets never go into the tunnel. While no route outside reaches the server
// (a network left, its escape route gone with it, and not yet put on the new one) the half
// routes would steer them into it: each one wrapped again, the server learning an address inside
// the tunnel as ours, and both ends pushing their traffic round the loop. Refused, they wait for
// the escape route instead.
std::string nuncaPeloTunel(const Regras& r) {
  return fmt::format("\t\toifname \"{}\" {} udp dport {} goto recusar\n", r.interface, combina("daddr", r.servidor),
                     r.porta);
}

// DNS over TLS and over QUIC. Past the tunnel's own rule, nothing of it leaves: a resolver on
// the local network would otherwise hear every name, as plain DNS would tell it.
}  // namespace

comum::Resultado<Regras> Preparar(const Endereco& servidor, std::uint16_t porta, const Endereco& resolvedor,
                                  std::string_view interface) {
  if (!nomeDeInterfaceValido(interface)) {
    return comum::Falhar(fmt::format("{} não é um nome de interface", comum::citar(interface)));
  }
  return Regras{servidor, porta, resolvedor, std::string(interface)};
}

std::string AberturaDoLote() {
  // Creating the table before deleting it makes the deletion valid whether or not it existed;
  // in one batch the kernel swaps the old rules for the new ones with no moment in between.
  std::string t = fmt::format("add table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", Tabela);

  // Outgoing packets that are not let through are refused loudly, so programs fail at once
  // instead of waiting for answers that never come.
  t += "\tchain recusar {\n"
       "\t\tmeta l4proto tcp reject with tcp reset\n"
       "\t\treject with icmpx type admin-prohibited\n"
       "\t}\n";

  t += "\tchain saida {\n"
       "\t\ttype filter hook output priority filter; policy drop;\n"
       "\t\toifname \"lo\" accept\n";
  return t;
}

std::string Lote(const Regras& r) {
  std::string t = AberturaDoLote();
  // The tunnel's own packets, on whatever interface outside the tunnel reaches the server now:
  // a change of network must not cut the tunnel. Ahead of the DNS rules, in case the server
  // listens on 53 or 853.
  t += nuncaPeloTunel(r);
  t += fmt::format("\t\t{} udp dport {} accept\n", combina("daddr", r.servidor), r.porta);
  // Names are asked of the tunnel's resolver, through the tunnel, and of no one else: a query
  // anywhere else tells the network what the user is about to visit.
  t += fmt::format("\t\toifname \"{}\" {} meta l4proto {{ tcp, udp }} th dport 53 accept\n", r.interface,
                   combina("daddr", r.resolvedor));
  t += "\t\tmeta l4proto { tcp, udp } th dport 53 goto recusar\n";
  // Programs run outside the tunnel, by the mark our route chain gave them.
  if (r.exclusao) t += SaidaDaExclusao(r.interface);
  t += fmt::format("\t\toifname \"{}\" accept\n", r.interface);
  t += dnsCifradoRecusado;
  // The physical link stays alive: addresses by DHCP, routers and neighbours by ICMPv6.
  t += "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
       "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
       "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  t += fmt::format("\t\tip daddr {{ {}, {} }} accept\n", redesLocais4, gruposLocais4);
  t += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
       "\t\tgoto recusar\n"
       "\t}\n";

  // Incoming packets are answers to what was let out, or the link's own housekeeping.
  t += "\tchain entrada {\n"
       "\t\ttype filter hook input priority filter; policy drop;\n"
       "\t\tiifname \"lo\" accept\n"
       "\t\tct state established,related accept\n";
  t += fmt::format("\t\tiifname \"{}\" accept\n", r.interface);
  t += fmt::format("\t\t{} udp sport {} accept\n", combina("saddr", r.servidor), r.porta);
  t += "\t\tmeta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
       "\t\tmeta nfproto ipv6 udp sport 547 udp dport 546 accept\n"
       "\t\ticmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
  t += fmt::format("\t\tip saddr {{ {} }} ip daddr {{ {} }} accept\n", redesLocais4, gruposLocais4);
  t += "\t\tip6 saddr fe80::/10 ip6 daddr ff02::/16 accept\n"
       "\t}\n";

  // What the machine forwards (containers and virtual machines behind a bridge, masqueraded
  // out) obeys the machine's own outgoing policy: a route alone would let their IPv6, or all of
  // their traffic once the tunnel's interface is gone, leave by the home link. Answers come back
  // only through the tunnel they left by; the local networks answer under their own rule.
  t += "\tchain reencaminhar {\n"
       "\t\ttype filter hook forward priority filter; policy drop;\n";
  t += fmt::format("\t\tiifname \"{}\" ct state established,related accept\n", r.interface);
  t += nuncaPeloTunel(r);
  t += fmt::format("\t\toifname \"{}\" {} meta l4proto {{ tcp, udp }} th dport 53 accept\n", r.interface,
                   combina("daddr", r.resolvedor));
  t += "\t\tmeta l4proto { tcp, udp } th dport 53 goto recusar\n";
  t += fmt::format("\t\toifname \"{}\" accept\n", r.interface);
  t += dnsCifradoRecusado;
  t += fmt::format("\t\tip daddr {{ {}, {} }} accept\n", redesLocais4, gruposLocais4);
  t += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n"
       "\t\tgoto recusar\n"
       "\t}\n";
  if (r.exclusao) t += CadeiasDaExclusao(*r.exclusao, r.interface);
  t += "}\n";
  return t;
}

std::string LoteDeRemocao() {
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", Tabela);
}

std::string LoteDeConsulta() {
  return "list tables inet\n";
}

}  // namespace bloqueio
