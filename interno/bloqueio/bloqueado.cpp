// The blocked policy as nft text: the machine keeps its link and its local networks, our
// client keeps the service, and everything else is refused at once. Every value in the text
// is a typed address or a number written back by us.

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "bloqueio/interno.hpp"

namespace bloqueio {

namespace {

// "ip daddr { 203.0.113.7, 203.0.113.8 } " for the addresses of one family; empty when none is
// of that family.
std::string destinos(const std::vector<Endereco>& enderecos, comum::Familia familia) {
  std::string lista;
  for (const Endereco& e : enderecos) {
    if (e.familia != familia) continue;
    if (!lista.empty()) lista += ", ";
    lista += e.texto;
  }
  if (lista.empty()) return {};
  return fmt::format("{} daddr {{ {} }} ", familia == comum::Familia::IPv6 ? "ip6" : "ip", lista);
}

constexpr comum::Familia familias[] = {comum::Familia::IPv4, comum::Familia::IPv6};

}  // namespace

std::string LoteBloqueado(const Bloqueado& b) {
  // The same replacement as the tunnel's rules: in one batch the kernel swaps whatever policy
  // was there for this one, with no moment in between.
  std::string t = AberturaDoLote();
  // Programs run outside the tunnel keep their network, their DNS included: there is no tunnel
  // for it to go through.
  if (b.exclusao) t += SaidaDaExclusaoBloqueada(*b.exclusao);
  // The service, for our client: the sign-in, the server list and the tunnel's configuration.
  // Ahead of the DNS rule, in case the service listens on 53.
  for (const auto familia : familias) {
    const std::string servico = destinos(b.servico, familia);
    if (!servico.empty()) t += fmt::format("\t\t{}tcp dport {} accept\n", servico, b.portaDoServico);
  }
  // The daemon's lookup of the service's name, told apart by its socket's mark; any other
  // query would tell the network what the user is about to visit.
  for (const auto familia : familias) {
    const std::string resolvedores = destinos(b.resolvedores, familia);
    if (!resolvedores.empty()) {
      t += fmt::format("\t\tmeta mark {:#010x} {}meta l4proto {{ tcp, udp }} th dport 53 accept\n", MarcaDaConsulta,
                       resolvedores);
    }
  }
  t += "\t\tmeta l4proto { tcp, udp } th dport 53 goto recusar\n";
  t += dnsCifradoRecusado;
  // The physical link comes up and stays alive: addresses by DHCP, routers and neighbours by
  // ICMPv6.
  t += "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
       "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
       "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  t += fmt::format("\t\tip daddr {{ {}, {} }} accept\n", redesLocais4, gruposLocais4);
  t += fmt::format("\t\tip6 daddr {{ {}, {} }} accept\n", redesLocais6, gruposLocais6);
  t += "\t\tgoto recusar\n"
       "\t}\n";

  t += "\tchain entrada {\n"
       "\t\ttype filter hook input priority filter; policy drop;\n"
       "\t\tiifname \"lo\" accept\n"
       "\t\tct state established,related accept\n"
       "\t\tmeta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
       "\t\tmeta nfproto ipv6 udp sport 547 udp dport 546 accept\n"
       "\t\ticmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
  t += fmt::format("\t\tip saddr {{ {} }} ip daddr {{ {} }} accept\n", redesLocais4, gruposLocais4);
  t += fmt::format("\t\tip6 saddr {} ip6 daddr {} accept\n", redesLocais6, gruposLocais6);
  t += "\t}\n";

  // Containers and virtual machines behind the machine get its local networks and nothing
  // else: without a tunnel, anything more would leave by the home link.
  t += "\tchain reencaminhar {\n"
       "\t\ttype filter hook forward priority filter; policy drop;\n"
       "\t\tmeta l4proto { tcp, udp } th dport 53 goto recusar\n";
  t += dnsCifradoRecusado;
  t += fmt::format("\t\tip daddr {{ {}, {} }} accept\n", redesLocais4, gruposLocais4);
  t += fmt::format("\t\tip6 daddr {{ {}, {} }} accept\n", redesLocais6, gruposLocais6);
  t += "\t\tgoto recusar\n"
       "\t}\n"
       "}\n";
  return t;
}

comum::Resultado<void> Bloquear(const Nft& nft, const Bloqueado& bloqueado) {
  auto r = nft(LoteBloqueado(bloqueado));
  if (!r) return comum::Falha(r.error());
  return {};
}

std::string ArquivoDeBoot(const Bloqueado& bloqueado) {
  Bloqueado semExclusao = bloqueado;
  semExclusao.exclusao.reset();
  // Comments are nft's own, so the file is the batch itself, read by `nft -f` as one
  // transaction; the note is for whoever finds the file.
  return "# Escrito pelo tangerinad; carregado no boot pela unidade tangerina-bloqueio-no-boot.\n"
         "# Não edite: o serviço reescreve este arquivo sempre que os ajustes mudam.\n" +
         LoteBloqueado(semExclusao);
}

}  // namespace bloqueio
