#pragma once
// The values a connection is raised from, and the home route the escape route goes through.

#include <optional>
#include <string>
#include <vector>

#include "comum/comum.hpp"
#include "comum/segredo.hpp"

namespace tunel {

// The one interface this program ever creates.
inline const std::string Interface = "wg-tg";

// What one connection needs, every value already checked where it came in. The daemon fills
// every field before raising the tunnel. Move-only, as the private key is.
struct Config {
  comum::Segredo ChavePrivada;                             // this computer's private key, never logged nor kept after use
  std::string ChavePublicaServidor;                        // the server's public key
  comum::Endpoint Endpoint;                                // host and port, as received
  std::vector<comum::EnderecoComPrefixo> EnderecoInterno;  // the interface's addresses, one or more
  comum::Endereco Resolvedor;                              // the DNS resolver reached through the tunnel
  std::optional<comum::Endereco> IPDoEndpoint;             // the server's address, already resolved from Endpoint

  // Everything but the key, which stays where it is.
  Config SemChave() const {
    return {{}, ChavePublicaServidor, Endpoint, EnderecoInterno, Resolvedor, IPDoEndpoint};
  }
  bool operator==(const Config& outro) const {
    return ChavePrivada.Ver() == outro.ChavePrivada.Ver() && ChavePublicaServidor == outro.ChavePublicaServidor &&
           Endpoint == outro.Endpoint && EnderecoInterno == outro.EnderecoInterno && Resolvedor == outro.Resolvedor &&
           IPDoEndpoint == outro.IPDoEndpoint;
  }
};

// The gateway and device through which the machine reaches the internet without the tunnel:
// read from `ip` here, and from the kernel's own routing events by the daemon's watch.
struct RotaCasa {
  std::string Gateway;
  std::string Dev;
  bool operator==(const RotaCasa&) const = default;
};

}  // namespace tunel
