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

const char* const formatoInesperado = "endereço do servidor em formato inesperado";

// Host and port split at the last colon; a literal IPv6 host comes in square brackets. The port
// must be there and not empty, and so must the host.
std::optional<std::string> hostDe(const std::string& endpoint) {
  const auto doisPontos = endpoint.rfind(':');
  if (doisPontos == std::string::npos || doisPontos + 1 == endpoint.size()) return std::nullopt;
  std::string host;
  if (!endpoint.empty() && endpoint.front() == '[') {
    const auto fecha = endpoint.find(']');
    // The bracket must close right before the port's colon: "[::1]:51820".
    if (fecha == std::string::npos || fecha + 1 != doisPontos) return std::nullopt;
    host = endpoint.substr(1, fecha - 1);
  } else {
    host = endpoint.substr(0, doisPontos);
    // An unbracketed IPv6 address would be cut at the wrong colon.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return std::nullopt;
  return host;
}

bool ehLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string texto(int familia, const void* endereco) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(familia, endereco, buf, sizeof buf);
  return buf;
}

// The IPv4 address in dotted form, also from an IPv4-mapped IPv6 one; nothing for real IPv6.
std::optional<std::string> comoIPv4(const addrinfo& a) {
  if (a.ai_family == AF_INET) {
    return texto(AF_INET, &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr);
  }
  if (a.ai_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return texto(AF_INET, &v6.s6_addr[12]);
  }
  return std::nullopt;
}

}  // namespace

comum::Resultado<std::string> resolverEndpoint(const std::string& endpoint) {
  const auto host = hostDe(endpoint);
  if (!host) return comum::Falhar(formatoInesperado);
  if (ehLiteral(*host)) return *host;

  const auto naoAchei = [&] {
    return comum::Falhar(fmt::format("não consegui descobrir o endereço do servidor {}; confira a sua conexão", *host));
  };
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  dica.ai_socktype = SOCK_DGRAM;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(host->c_str(), nullptr, &dica, &lista) != 0 || lista == nullptr) return naoAchei();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> dono(lista, &::freeaddrinfo);

  for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
    if (auto v4 = comoIPv4(*a)) return *v4;
  }
  for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET6) return texto(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
  }
  return naoAchei();
}

comum::Resultado<std::string> servidorGuardadoNoBloqueio(const std::string& endpoint,
                                                        comum::Resultado<std::string> resolvido) {
  if (resolvido) return resolvido;
  auto porta = bloqueio::LerPorta(endpoint);
  if (!porta) return resolvido;
  auto guardado = bloqueio::ServidorNaTabela(bloqueio::NftReal);
  if (!guardado || !*guardado || (*guardado)->porta != *porta) return resolvido;
  comum::registrar("o nome do servidor não pôde ser consultado com o bloqueio de tráfego ativo; usando {}, o endereço "
                   "para o qual o bloqueio foi feito",
                   (*guardado)->endereco.texto);
  return (*guardado)->endereco.texto;
}

}  // namespace tangerinad
