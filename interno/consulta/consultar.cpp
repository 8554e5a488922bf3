// The lookup itself, through c-ares: one channel per call, its servers given here and none read
// from the machine, every socket marked before it connects, and a loop of our own that waits on
// its sockets with poll (so a descriptor of any number is fine) until the answer or the deadline.

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "consulta/consulta.hpp"

namespace consulta {

namespace {

using Relogio = std::chrono::steady_clock;

// What the channel's callbacks leave for the loop.
struct Andamento {
  std::uint32_t marca = 0;
  int erroDaMarca = 0;  // the errno of a failed SO_MARK, which c-ares only sees as a refused server
  bool pronto = false;
  int status = ARES_SUCCESS;
  std::vector<comum::Endereco> enderecos;
};

// Called by c-ares for every socket it opens, UDP and TCP alike, before it connects.
int marcar(ares_socket_t fd, int, void* dados) {
  auto* a = static_cast<Andamento*>(dados);
  if (a->marca == 0) return 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &a->marca, sizeof a->marca) != 0) {
    a->erroDaMarca = errno;
    return -1;
  }
  return 0;
}

std::optional<comum::Endereco> enderecoDe(const sockaddr* s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, buf, sizeof buf);
  } else if (s->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  auto e = comum::LerEndereco(buf);
  if (!e) return std::nullopt;
  return *e;
}

void respondida(void* dados, int status, int, ares_addrinfo* resposta) {
  auto* a = static_cast<Andamento*>(dados);
  a->pronto = true;
  a->status = status;
  if (resposta == nullptr) return;
  for (const ares_addrinfo_node* n = resposta->nodes; n != nullptr; n = n->ai_next) {
    if (a->enderecos.size() >= MaximoDeEnderecos) break;
    auto e = n->ai_addr != nullptr ? enderecoDe(n->ai_addr) : std::nullopt;
    if (e && std::find(a->enderecos.begin(), a->enderecos.end(), *e) == a->enderecos.end()) {
      a->enderecos.push_back(*e);
    }
  }
  ares_freeaddrinfo(resposta);
}

// Letters, digits, hyphens and dots, at most 253 of them: c-ares reads a backslash as an escape
// and would ask for some other name. The rules of labels are the resolver's to enforce.
bool pareceNome(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

comum::Resultado<void> iniciarBiblioteca() {
  static std::once_flag uma;
  static int status = ARES_SUCCESS;
  std::call_once(uma, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return comum::Falhar(fmt::format("c-ares: {}", ares_strerror(status)));
  return {};
}

std::string lista(const std::vector<comum::Endereco>& resolvedores) {
  std::string texto;
  for (const auto& r : resolvedores) {
    if (!texto.empty()) texto += ", ";
    texto += r.texto;
  }
  return texto;
}

// Why the lookup failed, in the user's words.
std::string motivo(const Andamento& a, bool esgotado, const std::vector<comum::Endereco>& resolvedores,
                   std::chrono::milliseconds prazo) {
  if (a.erroDaMarca != 0) {
    return fmt::format("não consegui marcar o socket da consulta (SO_MARK): {}",
                       comum::ErroDoSistema(a.erroDaMarca).Texto());
  }
  if (esgotado || a.status == ARES_ETIMEOUT) {
    return fmt::format("nenhum servidor de DNS da rede ({}) respondeu em {} ms", lista(resolvedores), prazo.count());
  }
  switch (a.status) {
    case ARES_ENOTFOUND: return "o nome não existe";
    case ARES_ENODATA: return "o nome não tem endereço IPv4 nem IPv6";
    case ARES_ECONNREFUSED:
      return fmt::format("não deu para falar com os servidores de DNS da rede ({})", lista(resolvedores));
    case ARES_EBADNAME: return "não é um nome de DNS válido";
    default:
      return fmt::format("os servidores de DNS da rede ({}) falharam: {}", lista(resolvedores),
                         ares_strerror(a.status));
  }
}

// A channel of its own for each lookup. Destroying it calls a pending callback (with
// ARES_EDESTRUCTION), so what the callbacks write to must outlive it.
using Canal = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

comum::Resultado<Canal> abrirCanal(Andamento& andamento, const std::vector<comum::Endereco>& resolvedores,
                                   std::uint16_t porta, std::chrono::milliseconds prazo) {
  // Each server gets two tries, the second twice as long as the first (c-ares's back-off), so
  // all of them fit in the deadline: 3 × servers × the first try's time.
  const auto tentativa = std::max<std::int64_t>(1, prazo.count() / static_cast<std::int64_t>(3 * resolvedores.size()));
  ares_options opcoes{};
  opcoes.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opcoes.timeout = static_cast<int>(std::min<std::int64_t>(tentativa, 60'000));
  opcoes.tries = 2;
  // DNS only: the hosts file is not what the firewall should be opened for.
  char soDNS[] = "b";
  opcoes.lookups = soDNS;
  // The machine's resolver file may name a stub or the tunnel's server; nothing of it counts.
  char nenhum[] = "/dev/null";
  opcoes.resolvconf_path = nenhum;
  const int mascara = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
  ares_channel criado = nullptr;
  if (int s = ares_init_options(&criado, &opcoes, mascara); s != ARES_SUCCESS) {
    return comum::Falhar(fmt::format("c-ares: {}", ares_strerror(s)));
  }
  Canal canal(criado, &ares_destroy);
  ares_set_socket_configure_callback(canal.get(), marcar, &andamento);

  std::vector<ares_addr_port_node> nos(resolvedores.size());
  for (std::size_t i = 0; i < resolvedores.size(); ++i) {
    ares_addr_port_node& no = nos[i];
    no.next = i + 1 < nos.size() ? &nos[i + 1] : nullptr;
    no.udp_port = porta;
    no.tcp_port = porta;
    const comum::Endereco& r = resolvedores[i];
    no.family = r.V6() ? AF_INET6 : AF_INET;
    void* destino = r.V6() ? static_cast<void*>(&no.addr.addr6) : static_cast<void*>(&no.addr.addr4);
    if (::inet_pton(no.family, r.texto.c_str(), destino) != 1) {
      return comum::Falhar(fmt::format("{} não é um endereço IP", comum::citar(r.texto)));
    }
  }
  if (int s = ares_set_servers_ports(canal.get(), nos.data()); s != ARES_SUCCESS) {
    return comum::Falhar(fmt::format("c-ares: {}", ares_strerror(s)));
  }
  return canal;
}

// Hands c-ares its sockets' news and its timeouts until the answer comes or `fim` passes; true
// when the deadline ended it.
comum::Resultado<bool> esperar(ares_channel canal, const Andamento& andamento, Relogio::time_point fim) {
  while (!andamento.pronto) {
    const auto agora = Relogio::now();
    if (agora >= fim) {
      // Calls the callback at once, with ARES_ECANCELLED.
      ares_cancel(canal);
      return true;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(canal, sockets, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool ler = ARES_GETSOCK_READABLE(bits, i);
      const bool escrever = ARES_GETSOCK_WRITABLE(bits, i);
      if (!ler && !escrever) continue;
      pfds[n++] = pollfd{sockets[i], static_cast<short>((ler ? POLLIN : 0) | (escrever ? POLLOUT : 0)), 0};
    }
    const auto restante = std::chrono::ceil<std::chrono::microseconds>(fim - agora);
    timeval maximo{static_cast<time_t>(restante.count() / 1'000'000),
                   static_cast<suseconds_t>(restante.count() % 1'000'000)};
    timeval espera{};
    const timeval* t = ares_timeout(canal, &maximo, &espera);
    const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int prontos = ::poll(pfds, n, ms);
    if (prontos < 0) {
      if (errno == EINTR) continue;
      return comum::Falha(comum::ErroDoSistema("poll", "c-ares", errno));
    }
    if (prontos == 0) {
      ares_process_fd(canal, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n && !andamento.pronto; ++i) {
      const short r = pfds[i].revents;
      if (r == 0) continue;
      ares_process_fd(canal, (r & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD,
                      (r & (POLLOUT | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return false;
}

}  // namespace

comum::Resultado<std::vector<comum::Endereco>> Consultar(std::string_view host,
                                                         const std::vector<comum::Endereco>& resolvedores,
                                                         std::uint32_t marca, std::chrono::milliseconds prazo,
                                                         std::uint16_t porta) {
  const auto fim = Relogio::now() + prazo;
  const std::string frase = fmt::format("não consegui resolver o nome do serviço {}", comum::citarInicio(host));
  const auto falhar = [&](std::string motivo) {
    return comum::Falha(comum::Erro::Envolver(frase, comum::Erro(std::move(motivo))));
  };
  if (!pareceNome(host)) return falhar("não é um nome de DNS válido");
  if (resolvedores.empty()) return falhar("não encontrei nenhum servidor de DNS da rede para perguntar");
  if (auto r = iniciarBiblioteca(); !r) return comum::Falha(comum::Erro::Envolver(frase, r.error()));

  Andamento andamento;
  andamento.marca = marca;
  auto canal = abrirCanal(andamento, resolvedores, porta, prazo);
  if (!canal) return comum::Falha(comum::Erro::Envolver(frase, canal.error()));
  ares_addrinfo_hints dicas{};
  dicas.ai_family = AF_UNSPEC;
  // Sorting by RFC 6724 would open a socket towards every address, unmarked: not wanted, and
  // the order does not matter to the firewall.
  dicas.ai_flags = ARES_AI_NOSORT;
  const std::string nome(host);
  ares_getaddrinfo(canal->get(), nome.c_str(), nullptr, &dicas, respondida, &andamento);

  auto esgotado = esperar(canal->get(), andamento, fim);
  if (!esgotado) return comum::Falha(comum::Erro::Envolver(frase, esgotado.error()));
  if (andamento.status == ARES_SUCCESS && !andamento.enderecos.empty()) return std::move(andamento.enderecos);
  if (andamento.status == ARES_SUCCESS) andamento.status = ARES_ENODATA;
  return falhar(motivo(andamento, *esgotado, resolvedores, prazo));
}

}  // namespace consulta
