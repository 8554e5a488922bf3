// The rules that let the programs of the exclusion's cgroup out by the home link, and how the
// machine tells whether that cgroup exists.

#include <sys/stat.h>
#include <sys/statfs.h>

#include <linux/magic.h>

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "bloqueio/interno.hpp"

namespace bloqueio {

namespace {

std::string socketDaExclusao(const Exclusao& x) {
  return fmt::format("socket cgroupv2 level {} \"{}\"", x.nivel, x.cgroup);
}

}  // namespace

std::string CadeiasDaExclusao(const Exclusao& x, std::string_view interface) {
  // The route hook looks the route up again for a packet whose mark changed: marked here, the
  // routing rule sends it by the home route instead of the tunnel's half routes. DNS is never
  // marked (what the system resolver is asked stays in the tunnel), nor what the main table
  // already sends by the local link.
  std::string t =
      "\tchain fora {\n"
      "\t\ttype route hook output priority mangle; policy accept;\n"
      "\t\tmeta l4proto { tcp, udp } th dport { 53, 853 } return\n";
  t += fmt::format("\t\tip daddr {{ 127.0.0.0/8, {}, {} }} return\n", redesLocais4, gruposLocais4);
  t += fmt::format("\t\tip6 daddr {{ ::1, {}, {} }} return\n", redesLocais6, gruposLocais6);
  t += fmt::format("\t\t{} meta mark set {:#010x}\n", socketDaExclusao(x), MarcaDaExclusao);
  t += "\t}\n";
  // The source address was chosen by the tunnel's route, before the mark: it becomes the
  // uplink's own, and conntrack takes the replies back to the socket.
  t += "\tchain fora-origem {\n"
       "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
  t += fmt::format("\t\tmeta mark {:#010x} oifname != \"{}\" masquerade\n", MarcaDaExclusao, interface);
  t += "\t}\n";
  return t;
}

std::string SaidaDaExclusao(std::string_view interface) {
  return fmt::format("\t\tmeta mark {:#010x} oifname != \"{}\" accept\n", MarcaDaExclusao, interface);
}

std::string SaidaDaExclusaoBloqueada(const Exclusao& x) {
  return fmt::format("\t\t{} accept\n", socketDaExclusao(x));
}

std::optional<Exclusao> ExclusaoNaMaquina() {
  // On a hybrid layout /sys/fs/cgroup is a tmpfs of v1 hierarchies: nft resolves nothing there.
  struct statfs fs {};
  if (::statfs(MontagemDoCgroup.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return std::nullopt;
  struct stat st {};
  const std::string caminho = MontagemDoCgroup + "/" + CgroupDaExclusao;
  if (::stat(caminho.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Exclusao{CgroupDaExclusao, NivelDaExclusao};
}

std::optional<std::uint64_t> IdentidadeDaExclusao() {
  if (!ExclusaoNaMaquina()) return std::nullopt;
  struct stat st {};
  const std::string caminho = MontagemDoCgroup + "/" + CgroupDaExclusao;
  if (::stat(caminho.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace bloqueio
