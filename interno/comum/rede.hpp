#pragma once
// Network values as the daemon carries them once read: an address with its family, an address
// with a prefix length, an endpoint as host and port. Text from outside becomes one of these
// where it enters; the packages below take the typed values and write text only where a
// program or a file needs it. IPv4 and IPv6 take the same path, chosen by the family.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"

namespace comum {

enum class Familia { IPv4, IPv6 };

// One address in its canonical form (what inet_ntop writes).
struct Endereco {
  Familia familia = Familia::IPv4;
  std::string texto;

  bool V6() const { return familia == Familia::IPv6; }
  // The longest prefix of the family: 32 or 128, the host route's length.
  int Bits() const { return V6() ? 128 : 32; }
  // "203.0.113.7:51820" or "[2001:db8::7]:51820".
  std::string ComPorta(std::uint16_t porta) const;

  bool operator==(const Endereco&) const = default;
};

// A bare address: "203.0.113.7", "2001:db8::7". No prefix, no brackets, no zone. An
// IPv4-mapped IPv6 address is its IPv4 address: packets to it leave as IPv4.
Resultado<Endereco> LerEndereco(std::string_view texto);

// An interface address with an optional prefix length: "10.0.0.2", "10.0.0.2/32", "fd00::2/128".
struct EnderecoComPrefixo {
  Endereco endereco;
  std::optional<int> prefixo;
  // As received, blanks around it removed: `ip` is handed exactly what the service sent. An
  // IPv4-mapped address is the exception, written as the IPv4 address it is judged to be.
  std::string texto;

  bool operator==(const EnderecoComPrefixo&) const = default;
};

// A comma-separated list of those, blanks around each item allowed. The prefix length is plain
// decimal within the family's range: `ip` reads "/032" as octal and refuses "/08", so only the
// form whose meaning is certain passes.
Resultado<std::vector<EnderecoComPrefixo>> LerListaDeEnderecos(std::string_view lista);

// A server's endpoint: "host:port", "[IPv6]:port". The host is a name or an address (without
// its brackets); the port 1 to 65535, up to five decimal digits.
struct Endpoint {
  std::string host;
  std::uint16_t porta = 0;

  // The host as an address, when it is one.
  std::optional<Endereco> Literal() const;
  // Back to "host:port", brackets around an IPv6 host.
  std::string Texto() const;

  bool operator==(const Endpoint&) const = default;
};

// Fails with ErrFormatoDoEndpoint: a missing or empty host or port, a port that is not a number
// from 1 to 65535, an IPv6 host without brackets, a host that is neither an IP address nor a DNS
// name (at most 253 characters; labels of 1 to 63 letters, digits and hyphens, none starting
// with a hyphen). An IPv4-mapped IPv6 host becomes its IPv4 address.
Resultado<Endpoint> LerEndpoint(std::string_view texto);
extern const Erro ErrFormatoDoEndpoint;

}  // namespace comum
