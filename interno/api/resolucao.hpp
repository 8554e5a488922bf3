#pragma once
// Addresses given for the service's name instead of a lookup. While the machine is blocked no
// lookup of ours gets out, and the daemon hands out the addresses its firewall lets through;
// libcurl is told to use them for exactly the host and port it would otherwise look up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/libcurl.hpp"
#include "comum/comum.hpp"

namespace api::resolucao {

// Where an http(s) URL leads, as libcurl itself reads it.
struct Destino {
  std::string host;  // in lower case; an IPv6 address in brackets
  long porta = 0;    // the URL's, or the scheme's own

  bool operator==(const Destino&) const = default;
};
// None for a URL libcurl does not take, or one that is not http(s).
std::optional<Destino> DestinoDe(const libcurl::Funcoes& curl, std::string_view url);

// The CURLOPT_RESOLVE entry "host:port:addr1,[addr2]" that sends `destino` to `enderecos`;
// none when there is nothing to give: no addresses, or a host that is an address already and
// is never looked up.
std::optional<std::string> Entrada(const Destino& destino, const std::vector<comum::Endereco>& enderecos);

}  // namespace api::resolucao
