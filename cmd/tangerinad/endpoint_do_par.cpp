// Reading the peer's endpoint back from WireGuard, and setting it again when it strayed.

#include "endpoint_do_par.hpp"

#include "status.hpp"

namespace tangerinad {

std::optional<comum::Endpoint> LerEndpointDoPar(std::string_view saida) {
  for (std::string_view linha : comum::Linhas(saida)) {
    const auto palavras = comum::Palavras(linha);
    // Only a line of exactly two words, key and endpoint, is considered, and the first such line
    // decides: if its endpoint is not a literal address, the ones after it are not tried.
    if (palavras.size() != 2) continue;
    auto endpoint = comum::LerEndpoint(palavras[1]);
    if (!endpoint || !endpoint->Literal()) return std::nullopt;
    return *endpoint;
  }
  return std::nullopt;
}

comum::Resultado<std::optional<comum::Endpoint>> RepararEndpointDoPar(const Maquina& maquina,
                                                                      const tunel::Config& conexao) {
  if (!conexao.IPDoEndpoint) return std::optional<comum::Endpoint>();
  const comum::Endereco& servidor = *conexao.IPDoEndpoint;
  auto lido = maquina.rodar({}, "wg", {"show", tunel::Interface, "endpoints"},
                            {.descartarErroPadrao = true, .prazo = PrazoDasSondas});
  if (!lido.Ok()) return std::optional<comum::Endpoint>();
  auto agora = LerEndpointDoPar(lido.saida);
  // Address and port must both match, so the right address on another port is set again too.
  if (!agora || (agora->Literal() == servidor && agora->porta == conexao.Endpoint.porta)) {
    return std::optional<comum::Endpoint>();
  }
  // The peer is named here by the connection's public key, while the reading took the first one
  // listed; the comparison relies on both being the same peer. Unlike a failed reading, a failure
  // here is returned as an error.
  auto r = maquina.rodar({}, "wg",
                         {"set", tunel::Interface, "peer", conexao.ChavePublicaServidor, "endpoint",
                          servidor.ComPorta(conexao.Endpoint.porta)},
                         {});
  if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("devolver o endpoint do WireGuard", *r.erro));
  return agora;
}

}  // namespace tangerinad
