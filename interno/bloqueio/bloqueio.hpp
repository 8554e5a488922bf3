#pragma once
// The firewall that keeps traffic from leaking around the tunnel while the daemon means to be
// connected, and keeps the machine blocked while it is not: one nftables table of our own
// (family inet, so IPv4 and IPv6 alike), replaced whole in one kernel transaction and removed
// whole. Nothing here touches any other table, so the administrator's own rules keep working
// beside it.
//
// What reaches the kernel is text built here from typed addresses and numbers, never text
// received from outside. The text goes through one seam (`Nft`): the real one hands it to
// libnftables, and tests record it to see the exact rules without a kernel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "comum/comum.hpp"

namespace bloqueio {

// The table's name in the inet family. The kernel's own table is the only record that the
// firewall is up: a crashed daemon leaves it, and the next start asks the kernel for it.
inline const std::string Tabela = "tangerina";

// The kernel offers no nftables (no nfnetlink, or no nf_tables).
extern const comum::Erro ErrSemNftables;

using comum::Endereco;

// Programs the user chose to run outside the tunnel (`tangerina-fora`) live in one cgroup (v2)
// of ours; the sockets of its processes are told apart by it. nft resolves the path when the
// rules are loaded, so a policy names it only while the cgroup exists.
struct Exclusao {
  std::string cgroup;  // relative to the cgroup2 mount, every character one nft reads as is
  int nivel = 1;       // how deep in the hierarchy it sits: its descendants match too

  bool operator==(const Exclusao&) const = default;
};
// The cgroup of the excluded programs: the package's slice "tangerina-fora.slice", which systemd
// places under "tangerina.slice" (a dash in a slice's name is a level of the hierarchy), made by
// systemd where it runs and by the daemon itself, at the same place, otherwise.
inline const std::string FatiaDaExclusao = "tangerina-fora.slice";
inline const std::string CgroupDaExclusao = "tangerina.slice/tangerina-fora.slice";
inline constexpr int NivelDaExclusao = 2;
// Where nft looks for the paths it resolves.
inline const std::string MontagemDoCgroup = "/sys/fs/cgroup";
// The packets of excluded programs carry this mark (set by our route chain, never by a
// program), and our routing rule sends them by the home route. "fora" in ASCII.
inline constexpr std::uint32_t MarcaDaExclusao = 0x666f7261;
// The routing table of that home route, and the priority of the rule that looks it up: ahead of
// the main table, whose half routes lead into the tunnel.
inline constexpr int TabelaDaExclusao = 0x666f;
inline constexpr int PrioridadeDaExclusao = 5200;
// The exclusion as the machine has it now: none while the cgroup is not there (or /sys/fs/cgroup
// is not a cgroup2 mount, as on a hybrid layout, where nft could not resolve it either).
std::optional<Exclusao> ExclusaoNaMaquina();
// Which cgroup the exclusion is right now: its directory's inode, the number nft resolved the path
// to. A cgroup removed and made again under the same name is another one, which rules loaded
// before no longer match. None while there is no exclusion.
std::optional<std::uint64_t> IdentidadeDaExclusao();

// What one connection's rules need, every piece already checked.
struct Regras {
  Endereco servidor;       // the server's resolved address: its UDP port is the tunnel itself
  std::uint16_t porta = 0;
  Endereco resolvedor;     // the one DNS server allowed, and only through the tunnel
  std::string interface;   // the tunnel's interface
  // While programs may run outside the tunnel: their packets are marked (DNS excepted), leave
  // by the home route and carry the uplink's own source address.
  std::optional<Exclusao> exclusao = std::nullopt;

  bool operator==(const Regras&) const = default;
};

// From the connection's typed values; an interface name that nft could misread is refused.
comum::Resultado<Regras> Preparar(const Endereco& servidor, std::uint16_t porta, const Endereco& resolvedor,
                                  std::string_view interface);

// The transaction that puts these rules in place of whatever our table held, or creates it.
std::string Lote(const Regras& regras);
// The transaction that removes our table, present or not.
std::string LoteDeRemocao();
// The command that lists the inet tables (ours among them when it is up).
std::string LoteDeConsulta();

// Runs one batch of nft commands as one transaction; its listing output, or why the kernel
// (or the parser) refused it.
using Nft = std::function<comum::Resultado<std::string>(const std::string& lote)>;
// Through libnftables, in this process, on this network namespace.
comum::Resultado<std::string> NftReal(const std::string& lote);

// Puts the rules in place: the whole table or nothing.
comum::Resultado<void> Aplicar(const Nft& nft, const Regras& regras);
// Removes the table; no table is no failure.
comum::Resultado<void> Remover(const Nft& nft);
// Whether the kernel holds our table right now.
comum::Resultado<bool> Ativo(const Nft& nft);

// The blocked policy: no tunnel, and nothing leaves but what the machine needs to keep its
// link (loopback, the local networks, DHCP, router and neighbour discovery) and what our client
// needs to reach the service while the machine is blocked. It lives in the same table as the
// tunnel's rules, so switching between them is one transaction and a flush by another program
// is repaired the same way in either.
struct Bloqueado {
  // The service's own addresses (the daemon's lookup of its name), reached on TCP at this port.
  std::vector<Endereco> servico;
  std::uint16_t portaDoServico = 443;
  // Where that lookup may be sent: the one DNS query allowed out, and only from a socket that
  // carries MarcaDaConsulta. Empty when no lookup is needed (the service named by address).
  std::vector<Endereco> resolvedores;
  // While programs may run outside the tunnel: they keep their network, DNS included (there is
  // no tunnel to keep it in).
  std::optional<Exclusao> exclusao = std::nullopt;

  bool operator==(const Bloqueado&) const = default;
};

// The socket mark (SO_MARK, which only a process with CAP_NET_ADMIN can set) that lets the
// daemon's own lookup of the service's name through the blocked policy: no other program's
// query matches it, whatever its user. "tang" in ASCII.
inline constexpr std::uint32_t MarcaDaConsulta = 0x74616e67;

// The transaction that puts the blocked policy in place of whatever our table held.
std::string LoteBloqueado(const Bloqueado& bloqueado);
// Puts the blocked policy in place: the whole table or nothing.
comum::Resultado<void> Bloquear(const Nft& nft, const Bloqueado& bloqueado);

// The policy our table holds, one value: none (no table of ours), the tunnel's rules, or the
// blocked policy. Whatever holds the machine is put in place by replacing the table whole.
struct Livre {
  bool operator==(const Livre&) const = default;
};
using Politica = std::variant<Livre, Regras, Bloqueado>;
// The transaction that puts `politica` in place of whatever our table held (or removes it), made
// afresh: the exclusion's cgroup as the machine has it right now, which nft resolves in this very
// transaction.
std::string LoteDaPolitica(const Politica& politica);

// The content of the file the early-boot unit hands to `nft -f` before any network comes up:
// the blocked policy's own transaction, so the boot and the daemon can never differ. It never
// names the exclusion's cgroup: at boot it does not exist yet, and nft would refuse the file.
std::string ArquivoDeBoot(const Bloqueado& bloqueado);

// The server the table in the kernel lets the tunnel reach. While the table is up no name can
// be looked up outside the tunnel, so raising the tunnel again (after a crash, or after it
// died) needs the address the table was made for; the kernel's table keeps it.
struct ServidorDaTabela {
  Endereco endereco;
  std::uint16_t porta = 0;
};
// None when our table is not there or holds no such rule.
comum::Resultado<std::optional<ServidorDaTabela>> ServidorNaTabela(const Nft& nft);
// The command that lists our table's rules.
std::string LoteDeListagem();
// The server's rule in a listing of our table, as the kernel writes it back.
std::optional<ServidorDaTabela> LerServidorDaListagem(std::string_view listagem);

}  // namespace bloqueio
