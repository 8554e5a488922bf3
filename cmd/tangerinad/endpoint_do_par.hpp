#pragma once
// Where WireGuard sends the tunnel's packets now, against the server the connection was raised
// for. WireGuard follows a peer to the address its last authenticated packet came from: once
// the tunnel's own packets have gone round through the tunnel, that is an address inside the
// tunnel, and from then on every packet for the server is steered into the tunnel again. No
// rule about the server's address stops that loop; putting the endpoint back does.

#include <optional>
#include <string_view>

#include "comum/comum.hpp"
#include "maquina.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

// The first peer's endpoint in the output of `wg show wg-tg endpoints` ("KEY\tADDRESS:PORT");
// none when there is no peer, or it has no endpoint yet ("(none)").
std::optional<comum::Endpoint> LerEndpointDoPar(std::string_view saida);

// When the peer's endpoint is not the server of `conexao`, sets it back and says what it was;
// none when it was right, or could not be read (the next look tries again).
comum::Resultado<std::optional<comum::Endpoint>> RepararEndpointDoPar(const Maquina& maquina,
                                                                      const tunel::Config& conexao);

}  // namespace tangerinad
