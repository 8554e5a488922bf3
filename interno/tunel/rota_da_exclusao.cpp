// The home route of the programs run outside the tunnel: a routing table of ours with the home
// default route of each family, and the rule that sends the packets our firewall marked for them
// to it. It goes with the escape route, which follows the machine's networks the same way. While
// the exclusion's cgroup does not exist nothing is marked, and nothing of this is made.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tunel/passos.hpp"

namespace tunel {

namespace {

constexpr comum::Familia familias[] = {comum::Familia::IPv4, comum::Familia::IPv6};

std::vector<std::string> comFamilia(comum::Familia familia, std::vector<std::string> args) {
  if (familia == comum::Familia::IPv6) args.insert(args.begin(), "-6");
  return args;
}

std::string tabela() {
  return std::to_string(bloqueio::TabelaDaExclusao);
}
std::string prioridade() {
  return std::to_string(bloqueio::PrioridadeDaExclusao);
}

void registrarFalha(const Ambiente& amb, std::string_view oQue, const comum::Execucao& r) {
  if (!amb.registrar) return;
  amb.registrar(
      fmt::format("programas fora do túnel: {}: {} ({})", oQue, r.erro ? r.erro->Texto() : "", comum::Aparar(r.saida)));
}

}  // namespace

void ApontarExclusao(const Ambiente& amb) {
  if (!bloqueio::ExclusaoNaMaquina()) return;
  for (const auto familia : familias) {
    // A family without a home route has no way out for them: their packets of that family stay
    // unmarked by route and go where the main table says (the tunnel, or nowhere).
    auto casa = RotaDeCasa(amb.exec, familia);
    if (!casa) {
      (void)amb.exec("", "ip", comFamilia(familia, {"rule", "del", "priority", prioridade()}));
      continue;
    }
    auto r = amb.exec("", "ip",
                      comFamilia(familia, {"route", "replace", "default", "via", casa->Gateway, "dev", casa->Dev,
                                           "table", tabela()}));
    if (!r.Ok()) {
      registrarFalha(amb, "rota de casa", r);
      continue;
    }
    // One rule of ours, whatever an earlier run left: deleted by its priority, then made anew.
    (void)amb.exec("", "ip", comFamilia(familia, {"rule", "del", "priority", prioridade()}));
    auto regra = amb.exec("", "ip",
                          comFamilia(familia, {"rule", "add", "fwmark", fmt::format("{:#x}", bloqueio::MarcaDaExclusao),
                                               "lookup", tabela(), "priority", prioridade()}));
    if (!regra.Ok()) registrarFalha(amb, "regra de roteamento", regra);
  }
}

void TirarExclusao(const Ambiente& amb) {
  if (!bloqueio::ExclusaoNaMaquina()) return;
  // Tolerant: what is already gone is what was wanted.
  for (const auto familia : familias) {
    (void)amb.exec("", "ip", comFamilia(familia, {"rule", "del", "priority", prioridade()}));
    (void)amb.exec("", "ip", comFamilia(familia, {"route", "flush", "table", tabela()}));
  }
}

}  // namespace tunel
