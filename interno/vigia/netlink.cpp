// Reading rtnetlink messages. The bytes come from the kernel, but a parser that trusts lengths is
// one bad message away from reading past its buffer: every header, payload and attribute length
// is checked against what is really there, and a message that does not add up is dropped whole.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "vigia/percorrer.hpp"
#include "vigia/vigia.hpp"

namespace vigia {

namespace {

// Turns rtnetlink bytes into link, route and rule values, along two paths. Decodificar takes bytes
// already received, while RotasPrincipais and Regras send a dump request through despejar and pick
// their own kind from the answers. Both paths meet in decodificarUma, which chooses a reader by
// message type. A reader copies the fixed header first and then lets the attributes refine it; a
// reader that gives nothing drops that one message and the rest are still read.
bool lerU32(const nlattr* attr, std::uint32_t& valor) {
  // The size must match exactly, and the value is copied out rather than read through a cast
  // pointer, so the payload's alignment does not matter.
  if (mnl_attr_get_payload_len(attr) != sizeof(std::uint32_t)) return false;
  std::memcpy(&valor, mnl_attr_get_payload(attr), sizeof valor);
  return true;
}

// An address attribute of the route's family, as text.
bool lerEndereco(const nlattr* attr, int familia, std::string& texto) {
  // Any family but AF_INET counts as 16 bytes here, so the caller must have refused the others
  // first, as lerRota does.
  const std::size_t esperado = familia == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(attr) != esperado) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(familia, mnl_attr_get_payload(attr), buf, sizeof buf) == nullptr) return false;
  texto = buf;
  return true;
}

std::optional<Mensagem> lerEnlace(const nlmsghdr* nlh, const std::uint8_t* fim) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg ifi;
  std::memcpy(&ifi, mnl_nlmsg_get_payload(nlh), sizeof ifi);
  Enlace e;
  e.Removido = nlh->nlmsg_type == RTM_DELLINK;
  e.Indice = ifi.ifi_index;
  // IFF_UP is the administrative state: a link that is up with no cable still counts as active.
  e.Ativo = (ifi.ifi_flags & IFF_UP) != 0;
  const auto* primeiro = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(ifinfomsg)));
  const bool ok = percorrerAtributos(primeiro, fim, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) != IFLA_IFNAME) return true;
    const auto n = mnl_attr_get_payload_len(attr);
    const char* nome = static_cast<const char*>(mnl_attr_get_payload(attr));
    // A name is a NUL-terminated text shorter than IFNAMSIZ; anything else is not a name.
    if (n == 0 || n > IFNAMSIZ || nome[n - 1] != '\0') return false;
    // The length stops at the first NUL: "eth0" arrives with n = 5 and is stored as 4 characters.
    e.Nome.assign(nome, ::strnlen(nome, n));
    return true;
  });
  if (!ok) return std::nullopt;
  return e;
}

std::optional<Mensagem> lerRota(const nlmsghdr* nlh, const std::uint8_t* fim) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return std::nullopt;
  rtmsg rtm;
  std::memcpy(&rtm, mnl_nlmsg_get_payload(nlh), sizeof rtm);
  if (rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6) return std::nullopt;
  const unsigned maximo = rtm.rtm_family == AF_INET ? 32 : 128;
  // A prefix longer than the address, such as 33 for IPv4, drops the message.
  if (rtm.rtm_dst_len > maximo) return std::nullopt;
  Rota r;
  r.Removida = nlh->nlmsg_type == RTM_DELROUTE;
  r.Familia = rtm.rtm_family;
  // The header's table field is one byte, so a table such as 1000 does not fit in it; RTA_TABLE,
  // when present, replaces this value below.
  r.Tabela = rtm.rtm_table;
  r.Prefixo = rtm.rtm_dst_len;
  r.Tipo = rtm.rtm_type;
  const auto* primeiro = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
  // r.Familia is set before this walk because the address cases use it to know how many bytes to
  // expect. A default route has prefix 0 and normally carries no RTA_DST, which leaves Destino
  // untouched.
  const bool ok = percorrerAtributos(primeiro, fim, [&](const nlattr* attr) {
    std::uint32_t u = 0;
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (!lerU32(attr, u)) return false;
        r.Tabela = u;
        return true;
      case RTA_DST:
        return lerEndereco(attr, r.Familia, r.Destino);
      case RTA_GATEWAY:
        return lerEndereco(attr, r.Familia, r.Gateway);
      case RTA_OIF:
        // An index above INT_MAX would not survive the cast to int, so it is refused rather than
        // stored as another number.
        if (!lerU32(attr, u) || u > INT_MAX) return false;
        r.Saida = static_cast<int>(u);
        return true;
      case RTA_PRIORITY:
        return lerU32(attr, r.Metrica);
      default:
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<Mensagem> lerRegra(const nlmsghdr* nlh, const std::uint8_t* fim) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(fib_rule_hdr)) return std::nullopt;
  fib_rule_hdr frh;
  std::memcpy(&frh, mnl_nlmsg_get_payload(nlh), sizeof frh);
  if (frh.family != AF_INET && frh.family != AF_INET6) return std::nullopt;
  Regra r;
  r.Removida = nlh->nlmsg_type == RTM_DELRULE;
  r.Familia = frh.family;
  // As with routes, this one-byte table number is a first value that FRA_TABLE overrides with the
  // full 32 bits.
  r.Tabela = frh.table;
  const auto* primeiro = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(fib_rule_hdr)));
  const bool ok = percorrerAtributos(primeiro, fim, [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case FRA_TABLE:
        return lerU32(attr, r.Tabela);
      case FRA_PRIORITY:
        return lerU32(attr, r.Prioridade);
      case FRA_FWMARK:
        return lerU32(attr, r.Marca);
      default:
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

// One message whose header was checked to lie within the buffer.
std::optional<Mensagem> decodificarUma(const nlmsghdr* nlh) {
  // The end comes from the message's own length, not the buffer's, so an attribute cannot run on
  // into the next message.
  const auto* fim = reinterpret_cast<const std::uint8_t*>(nlh) + nlh->nlmsg_len;
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return lerEnlace(nlh, fim);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return lerRota(nlh, fim);
    case RTM_NEWRULE:
    case RTM_DELRULE:
      return lerRegra(nlh, fim);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<Mensagem> Decodificar(std::span<const std::uint8_t> dados) {
  std::vector<Mensagem> mensagens;
  percorrerBytes(dados, [&](const nlmsghdr* nlh) {
    if (auto m = decodificarUma(nlh)) mensagens.push_back(std::move(*m));
    return true;
  });
  return mensagens;
}

std::string NomeDaInterface(int indice) {
  char nome[IF_NAMESIZE] = {};
  // Indices start at 1, and a negative one would become a huge unsigned number. A link that has
  // already gone also gives an empty name.
  if (indice <= 0 || ::if_indextoname(static_cast<unsigned>(indice), nome) == nullptr) return {};
  return nome;
}

namespace {

// Asks the kernel for every object of a kind (RTM_GETROUTE, RTM_GETRULE) of a family, and gives
// the messages it answers, decoded and checked as news are. `oQue` names them for errors.
comum::Resultado<std::vector<Mensagem>> despejar(std::uint16_t tipo, int familia, std::string_view oQue) {
  // The error number is taken as an argument, so errno is read before the formatting here can
  // change it.
  const auto falha = [&](std::string_view passo, int erro) {
    return comum::Falha(comum::Erro::Envolver(fmt::format("{} {}", passo, oQue), comum::ErroDoSistema(erro)));
  };
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                         mnl_socket_close);
  if (!nl) return comum::Falha(comum::Erro::Envolver("abrir o netlink", comum::ErroDoSistema(errno)));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return comum::Falha(comum::Erro::Envolver("abrir o netlink", comum::ErroDoSistema(errno)));
  }
  // The request and the answers share this buffer, so nlh must not be used after the first
  // receive. Reusing it is fine because decoded messages hold copies, and being per thread it
  // keeps 32 KiB off the stack without a lock.
  alignas(nlmsghdr) static thread_local std::uint8_t buf[32768];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = tipo;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Two calls within one second get the same number, but each has its own socket and port id, and
  // answers are matched on both.
  const auto seq = static_cast<unsigned>(std::time(nullptr));
  nlh->nlmsg_seq = seq;
  // rtmsg and fib_rule_hdr alike start with the family and are the same size.
  static_assert(sizeof(rtmsg) == sizeof(fib_rule_hdr));
  // libmnl zeroes the extra header, so only the family needs setting.
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(familia);
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return falha("pedir ao kernel", errno);
  const unsigned porta = mnl_socket_get_portid(nl.get());
  std::vector<Mensagem> mensagens;
  // A dump spans several datagrams and ends with NLMSG_DONE or an error. One too big for the
  // buffer comes back from libmnl as a failure, not cut short.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf, sizeof buf);
    if (n < 0) return falha("ler do kernel", errno);
    bool fim = false;
    int erro = 0;
    percorrerMensagens(buf, static_cast<std::size_t>(n), [&](const nlmsghdr* m) {
      if (m->nlmsg_seq != seq || m->nlmsg_pid != porta) return true;
      if (m->nlmsg_type == NLMSG_DONE) {
        fim = true;
        return false;
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (mnl_nlmsg_get_payload_len(m) >= sizeof(nlmsgerr)) {
          nlmsgerr e;
          std::memcpy(&e, mnl_nlmsg_get_payload(m), sizeof e);
          // The kernel sends errno negated: -1 becomes 1, EPERM.
          erro = -e.error;
        } else {
          erro = EPROTO;
        }
        fim = true;
        return false;
      }
      if (auto d = decodificarUma(m)) mensagens.push_back(std::move(*d));
      return true;
    });
    // Checked before fim, since an error message sets both; otherwise a partial listing would be
    // returned as if it were complete.
    if (erro != 0) return falha("ler do kernel", erro);
    if (fim || n == 0) return mensagens;
  }
}

}  // namespace

comum::Resultado<std::vector<Rota>> RotasPrincipais(int familia) {
  auto mensagens = despejar(RTM_GETROUTE, familia, "as rotas");
  if (!mensagens) return comum::Falha(mensagens.error());
  std::vector<Rota> rotas;
  for (auto& m : *mensagens) {
    // The request names no table, so routes of other tables may come too and are left out here, by
    // the number RTA_TABLE has already corrected.
    if (auto* r = std::get_if<Rota>(&m); r && r->Tabela == RT_TABLE_MAIN) rotas.push_back(std::move(*r));
  }
  return rotas;
}

comum::Resultado<std::vector<Regra>> Regras(int familia) {
  auto mensagens = despejar(RTM_GETRULE, familia, "as regras de roteamento");
  if (!mensagens) return comum::Falha(mensagens.error());
  std::vector<Regra> regras;
  for (auto& m : *mensagens) {
    // Rules are kept whatever table they point to, unlike the routes above.
    if (auto* r = std::get_if<Regra>(&m)) regras.push_back(std::move(*r));
  }
  return regras;
}

}  // namespace vigia
