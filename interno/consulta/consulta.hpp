#pragma once
// The daemon's own lookup of the service's name while the machine is blocked. Then no other
// program's DNS gets out, and the machine's own resolver is of no help: it may be a local stub
// (whose queries would be refused like anyone's) or the tunnel's, which is not there. So the
// daemon finds the servers the networks the machine is on hand out, and asks them directly,
// from sockets carrying the mark the blocked policy lets through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "sistema/sistema.hpp"

namespace consulta {

// The port the servers are asked on, the one the blocked policy opens to them.
inline constexpr std::uint16_t PortaDoDNS = 53;
// A resolver file or record bigger than this is not one, and is not read.
inline constexpr std::size_t TamanhoMaximoDoArquivo = 64 * 1024;
// The most servers kept, and the most addresses an answer gives: every server is a hole in the
// blocked policy and every address an entry in it.
inline constexpr std::size_t MaximoDeResolvedores = 8;
inline constexpr std::size_t MaximoDeEnderecos = 16;

// The real DNS servers of the machine's networks, in the order found, each once, as the
// machine's DNS arrangement `modo` (sistema::DetectarDNS) keeps them:
// - systemd-resolved: the global servers and those of every link but `interfaceDoTunel`, as
//   `resolvectl dns` (run through `exec`) lists them;
// - resolvconf: the nameserver lines of every record under dns::DiretorioDoResolvconf but the
//   tunnel's own;
// - a plain file (or an arrangement not told apart): the nameserver lines of the machine's
//   resolver file, or of the backup in caminhos.BackupDoResolvConf() while ours replaces it.
// Never a loopback address (a local stub), an unspecified one, or a link-local IPv6 one (it
// needs a zone, which a firewall rule and this lookup do not carry), nor a server on another
// port than PortaDoDNS. What cannot be read (missing, not a regular file, bigger than
// TamanhoMaximoDoArquivo, a program that failed) adds nothing, so the list may be empty.
std::vector<comum::Endereco> ResolvedoresDaRede(sistema::ModoDNS modo, const std::string& interfaceDoTunel,
                                                const comum::Executor& exec, const comum::Caminhos& caminhos);

// The IPv4 and IPv6 addresses of `host` (a DNS name), asked of `resolvedores` on `porta` over
// UDP, and over TCP when an answer comes truncated; neither the hosts file nor search domains
// take part. Every socket carries SO_MARK `marca` (which needs CAP_NET_ADMIN; 0 leaves them
// unmarked), and the whole call ends within `prazo`. At most MaximoDeEnderecos addresses, in
// the order of the answers, each once.
// Fails, with a text that names the host: an empty or over-long name or one with characters no
// DNS name has, no server to ask, a mark that cannot be set, a name that does not exist or has no
// address, no answer within `prazo`, servers that refuse or fail.
comum::Resultado<std::vector<comum::Endereco>> Consultar(std::string_view host,
                                                         const std::vector<comum::Endereco>& resolvedores,
                                                         std::uint32_t marca, std::chrono::milliseconds prazo,
                                                         std::uint16_t porta = PortaDoDNS);

}  // namespace consulta
