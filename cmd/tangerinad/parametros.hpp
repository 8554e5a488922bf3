#pragma once
// Preparing a connection's parameters before anything runs on the machine: the check that keeps
// outside text out of root's files and commands, and the server's address.

#include <string>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "comum/comum.hpp"
#include "protocolo/protocolo.hpp"

namespace tangerinad {

// A connection's parameters once checked, read into the values everything after this point
// takes: the tunnel, the firewall, the routes and the watch.
struct ConexaoValidada {
  protocolo::Conexao recebida;  // as it came, which is what is stored for next time
  comum::Endpoint endpoint;
  std::vector<comum::EnderecoComPrefixo> enderecoInterno;
  comum::Endereco resolvedor;
};

inline constexpr std::size_t MaximoDeEnderecosInternos = 8;

// The parameters of "conectar" come from any member of the group and end up in
// /etc/resolv.conf, the WireGuard file, the firewall and `ip` and `wg` arguments. Refused, with
// the reason (quoting at most the start of a long value): a control character in any field (a
// line break would add lines to those files), a server key that is not a WireGuard public key
// (44 base64 characters for 32 bytes), a resolver that is not an IP address, an internal
// address that is not a comma-separated list of at most MaximoDeEnderecosInternos IP addresses,
// each with an optional prefix length, and an endpoint that is not "host:port" with an IP
// address or DNS name and a port from 1 to 65535 (comum::ErrFormatoDoEndpoint).
comum::Resultado<ConexaoValidada> validarConexao(const protocolo::Conexao& conexao);

// The server's address for an endpoint: a literal host as it is, otherwise the first IPv4
// address the system's resolver gives (an IPv4-mapped IPv6 one counts, as IPv4), or the first
// address when none is IPv4.
comum::Resultado<comum::Endereco> resolverEndpoint(const comum::Endpoint& endpoint);

// For a tunnel raised again from the stored connection while our firewall is still up (after a
// crash, or after the tunnel died): the firewall lets no name lookup out, so when `resolvido`
// failed, the address the kept table was made for is used, if its port is the endpoint's.
// Otherwise `resolvido` comes back as it was.
comum::Resultado<comum::Endereco> servidorGuardadoNoBloqueio(const bloqueio::Nft& nft, const comum::Endpoint& endpoint,
                                                            comum::Resultado<comum::Endereco> resolvido);

}  // namespace tangerinad
