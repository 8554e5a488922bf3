// nftables' own change notifications. Every transaction that changes the ruleset reaches the
// group as one message per object touched, then NFT_MSG_NEWGEN naming the process that made it,
// so a table that another program flushed, deleted or edited is known at once, without asking.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vigia/interno.hpp"
#include "vigia/percorrer.hpp"

namespace vigia {

namespace {

// Room for the kernel to queue a whole large ruleset's flush before we read it; what does not
// fit is reported as lost (ENOBUFS), and the table is then read afresh.
constexpr int bufferDoSocket = 4 << 20;

// Every object's attributes name its table first: NFTA_TABLE_NAME, NFTA_CHAIN_TABLE,
// NFTA_RULE_TABLE, NFTA_SET_TABLE, NFTA_SET_ELEM_LIST_TABLE, NFTA_OBJ_TABLE and
// NFTA_FLOWTABLE_TABLE are all 1.
constexpr unsigned atributoDaTabela = 1;

bool lerTexto(const nlattr* attr, std::string& texto) {
  const std::size_t n = mnl_attr_get_payload_len(attr);
  const char* p = static_cast<const char*>(mnl_attr_get_payload(attr));
  // A NUL-terminated string with nothing after its end: anything else is not a name.
  if (n == 0 || p[n - 1] != '\0' || ::strnlen(p, n) != n - 1) return false;
  texto.assign(p, n - 1);
  return true;
}

std::string descrever(int tipo) {
  switch (tipo) {
    case NFT_MSG_DELTABLE: return "a tabela foi apagada";
    case NFT_MSG_NEWTABLE: return "a tabela foi recriada";
    case NFT_MSG_DELCHAIN: return "uma cadeia foi apagada";
    case NFT_MSG_NEWCHAIN: return "uma cadeia foi criada ou mudada";
    case NFT_MSG_DELRULE: return "uma regra foi apagada";
    case NFT_MSG_NEWRULE: return "uma regra foi acrescentada";
    default: return "um conjunto ou objeto dela mudou";
  }
}

void acrescentar(std::vector<std::string>& lista, std::string item) {
  if (std::find(lista.begin(), lista.end(), item) == lista.end()) lista.push_back(std::move(item));
}

// Whether a thread of this process committed the transaction: the kernel names the thread, and
// only our own threads are listed under /proc/self/task.
bool nossa(std::uint32_t pid) {
  if (pid == 0) return false;
  struct stat st {};
  return ::stat(fmt::format("/proc/self/task/{}", pid).c_str(), &st) == 0;
}

}  // namespace

std::vector<EventoNft> DecodificarNftables(std::span<const std::uint8_t> dados) {
  std::vector<EventoNft> eventos;
  percorrerBytes(dados, [&](const nlmsghdr* nlh) {
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return true;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) return true;
    nfgenmsg g;
    std::memcpy(&g, mnl_nlmsg_get_payload(nlh), sizeof g);
    EventoNft e;
    e.Tipo = nlh->nlmsg_type & 0xff;
    if (e.Tipo >= NFT_MSG_MAX) return true;
    e.Familia = g.nfgen_family;
    const auto* fim = reinterpret_cast<const std::uint8_t*>(nlh) + nlh->nlmsg_len;
    const auto* primeiro = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
    const bool ok = percorrerAtributos(primeiro, fim, [&](const nlattr* attr) {
      const unsigned tipo = mnl_attr_get_type(attr);
      if (e.Tipo == NFT_MSG_NEWGEN) {
        if (tipo == NFTA_GEN_PROC_PID) {
          if (mnl_attr_get_payload_len(attr) != sizeof(std::uint32_t)) return false;
          e.Pid = ntohl(mnl_attr_get_u32(attr));
          return true;
        }
        return tipo != NFTA_GEN_PROC_NAME || lerTexto(attr, e.Programa);
      }
      return tipo != atributoDaTabela || lerTexto(attr, e.Tabela);
    });
    if (ok) eventos.push_back(std::move(e));
    return true;
  });
  return eventos;
}

comum::Resultado<void> abrirNftables(Vigia::Estado& e) {
  e.nftables = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
  int grupo = NFNLGRP_NFTABLES;
  if (e.nftables == nullptr || mnl_socket_bind(e.nftables, 0, MNL_SOCKET_AUTOPID) < 0 ||
      mnl_socket_setsockopt(e.nftables, NETLINK_ADD_MEMBERSHIP, &grupo, sizeof grupo) < 0) {
    const int codigo = errno;
    if (e.nftables != nullptr) mnl_socket_close(e.nftables);
    e.nftables = nullptr;
    return comum::Falha(comum::ErroDoSistema(codigo));
  }
  // Root may go past the system's default; without it the default stays.
  (void)::setsockopt(mnl_socket_get_fd(e.nftables), SOL_SOCKET, SO_RCVBUFFORCE, &bufferDoSocket, sizeof bufferDoSocket);
  e.transacaoAberta = false;
  e.mudancasDaTransacao.clear();
  return {};
}

bool Vigia::lerNftables(Ocorrencias& o) {
  alignas(nlmsghdr) static thread_local std::uint8_t buf[65536];
  const TabelaNft& tabela = *e_->tabela;
  for (;;) {
    sockaddr_nl origem{};
    socklen_t tamanho = sizeof origem;
    const ssize_t n =
        ::recvfrom(mnl_socket_get_fd(e_->nftables), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&origem), &tamanho);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ENOBUFS) {
        o.TabelaIncerta = true;
        e_->transacaoAberta = false;
        e_->mudancasDaTransacao.clear();
        continue;
      }
      // Whatever happened meanwhile is unknown: the table is read afresh, and a new socket
      // follows it from now on.
      const auto motivo = comum::ErroDoSistema(errno).Texto();
      o.TabelaIncerta = true;
      mnl_socket_close(e_->nftables);
      e_->nftables = nullptr;
      if (auto r = abrirNftables(*e_); !r) {
        o.Avisos.push_back(fmt::format("parei de acompanhar o nftables: {}; {}", motivo, r.error().Texto()));
        return false;
      }
      return true;
    }
    if (tamanho != sizeof origem || origem.nl_pid != 0) continue;
    for (auto& ev : DecodificarNftables(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) {
      if (ev.Tipo == NFT_MSG_NEWGEN) {
        // Our own re-application and bring-up come back here too; reacting to them would loop.
        if (e_->transacaoAberta && !nossa(ev.Pid)) {
          for (auto& m : e_->mudancasDaTransacao) acrescentar(o.MudancasNaTabela, std::move(m));
          if (!ev.Programa.empty()) acrescentar(o.QuemMudouATabela, ev.Programa);
        }
        e_->mudancasDaTransacao.clear();
        e_->transacaoAberta = false;
      } else if (ev.Familia == tabela.Familia && ev.Tabela == tabela.Nome) {
        acrescentar(e_->mudancasDaTransacao, descrever(ev.Tipo));
        e_->transacaoAberta = true;
      }
    }
  }
}

}  // namespace vigia
