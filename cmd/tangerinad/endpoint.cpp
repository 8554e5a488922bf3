/*
 * Settles on a single address for the server. A literal endpoint is taken as it stands; a name
 * goes through getaddrinfo, whose list is cut down to one entry, IPv4 first. When that lookup
 * fails, servidorGuardadoNoBloqueio can replace the failure with the address held in the
 * firewall's table.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "parametros.hpp"
#include "bloqueio/bloqueio.hpp"
#include "comum/registro.hpp"

namespace tangerinad {

namespace {

comum::Endereco daLista(const addrinfo& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr, buf, sizeof buf);
  }
  // Read back as any address is: an IPv4-mapped one becomes IPv4.
  return *comum::LerEndereco(buf);
}

}  // namespace

comum::Resultado<comum::Endereco> resolverEndpoint(const comum::Endpoint& endpoint) {
  if (auto literal = endpoint.Literal()) return *literal;
  const std::string& host = endpoint.host;

  const auto naoAchei = [&] {
    return comum::Falhar(fmt::format("não consegui descobrir o endereço do servidor {}; confira a sua conexão", host));
  };
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  dica.ai_socktype = SOCK_DGRAM;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &dica, &lista) != 0 || lista == nullptr) return naoAchei();
  // Frees the list on each return below, the ones inside the loop included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> dono(lista, &::freeaddrinfo);

  // The first IPv4 returns at once, while the first IPv6 is only remembered: from a list of v6 A,
  // v4 B, v6 C the answer is B, and without B it is A.
  std::optional<comum::Endereco> primeiro;
  for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    auto endereco = daLista(*a);
    if (!endereco.V6()) return endereco;
    if (!primeiro) primeiro = std::move(endereco);
  }
  if (primeiro) return *primeiro;
  return naoAchei();
}

comum::Resultado<comum::Endereco> servidorGuardadoNoBloqueio(const bloqueio::Nft& nft, const comum::Endpoint& endpoint,
                                                            comum::Resultado<comum::Endereco> resolvido) {
  if (resolvido) return resolvido;
  auto guardado = bloqueio::ServidorNaTabela(nft);
  // The stored address counts only when its port is the one asked for; otherwise the error of the
  // lookup goes back unchanged.
  if (!guardado || !*guardado || (*guardado)->porta != endpoint.porta) return resolvido;
  comum::registrar("o nome do servidor não pôde ser consultado com o bloqueio de tráfego ativo; usando {}, o endereço "
                   "para o qual o bloqueio foi feito",
                   (*guardado)->endereco.texto);
  return (*guardado)->endereco;
}

}  // namespace tangerinad
