// Raising and lowering the tunnel: the list of steps walked forwards, and backwards. Every step
// of the bring-up is checked and a failure undoes what was done, so a failed connection leaves
// the machine as it was; the tear-down tolerates every failure and needs nothing but the
// machine's state, so it also cleans up after a crash.

#include <utility>

#include <fmt/format.h>

#include "tunel/passos.hpp"

namespace tunel {

comum::Resultado<void> Tunel::Subir(Config cfg, ManterBloqueio aoFalhar) {
  const Ambiente amb = ambiente();
  // The firewall is first in the list: kept, it is the one step a failure leaves.
  const std::size_t ateOndeDesfazer = aoFalhar == ManterBloqueio::Sim ? 1 : 0;
  // Nothing is touched until every step has what it needs. A refusal here still gives the
  // machine back without our firewall: one that a crashed run left for this bring-up to take
  // over goes too.
  for (auto& passo : passos) {
    if (auto ok = passo->Preparar(amb, cfg); !ok) {
      desfazerAte(1, ateOndeDesfazer);
      return ok;
    }
  }
  // The firewall comes first, before any route moves traffic, and goes last: at no moment of
  // the bring-up or the tear-down can a packet slip out around the tunnel.
  for (std::size_t i = 0; i < passos.size(); ++i) {
    if (auto ok = passos[i]->Aplicar(amb, cfg); !ok) {
      // A step may leave half of itself behind, so it is undone with those before it. From the
      // interface on, the attempt is a connection and goes as the tear-down takes one: every
      // step in reverse, each undo asking the machine.
      const bool conexao = passos[i]->Qual() == Protecao::Enlace || passos[i]->Qual() == Protecao::DNS;
      desfazerAte(conexao ? passos.size() : i + 1, ateOndeDesfazer);
      return ok;
    }
  }
  aplicado = cfg.SemChave();
  return {};
}

void Tunel::desfazerAte(std::size_t ate, std::size_t desde) {
  const Ambiente amb = ambiente();
  for (std::size_t j = ate; j-- > desde;) passos[j]->Desfazer(amb);
}

comum::Resultado<void> Tunel::Descer(ManterBloqueio manter) {
  const Ambiente amb = ambiente();
  // Every step but the firewall, which is first in the list and goes last.
  for (std::size_t j = passos.size(); j-- > 1;) passos[j]->Desfazer(amb);
  (void)exec("", "ip", {"route", "flush", "cache"});
  if (manter == ManterBloqueio::Nao) passos.front()->Desfazer(amb);
  aplicado.reset();
  return {};
}

Passo& Tunel::PassoDe(Protecao qual) const {
  for (const auto& p : passos) {
    if (p->Qual() == qual) return *p;
  }
  // Every handle is made with the four steps.
  std::abort();
}

dns::Aplicador* Tunel::DNS() const { return static_cast<PassoDNS&>(PassoDe(Protecao::DNS)).Aplicador(); }

const std::string& Tunel::Gateway() const { return static_cast<PassoEscape&>(PassoDe(Protecao::Escape)).Gateway(); }
const std::string& Tunel::SaidaDev() const { return static_cast<PassoEscape&>(PassoDe(Protecao::Escape)).Dev(); }

comum::Resultado<bool> Tunel::Presente(Protecao qual) const { return PassoDe(qual).Presente(ambiente()); }

comum::Resultado<Reafirmacao> Tunel::Reafirmar(Protecao qual, const Momento& momento) {
  if (!aplicado) return comum::Falhar("não há conexão de pé para manter");
  return PassoDe(qual).Reafirmar(ambiente(), *aplicado, momento);
}

Vigiado Tunel::OQueVigiar() const {
  Vigiado todos;
  for (const auto& p : passos) {
    Vigiado v = p->OQueVigiar();
    todos.Rede = todos.Rede || v.Rede;
    todos.Tabela = todos.Tabela || v.Tabela;
    todos.Enlaces.insert(todos.Enlaces.end(), v.Enlaces.begin(), v.Enlaces.end());
    todos.Arquivos.insert(todos.Arquivos.end(), v.Arquivos.begin(), v.Arquivos.end());
    todos.NomesNoBarramento.insert(todos.NomesNoBarramento.end(), v.NomesNoBarramento.begin(),
                                   v.NomesNoBarramento.end());
  }
  return todos;
}

comum::Resultado<void> Tunel::ReapontarEscape(const std::string& novoGateway, const std::string& novoDev) {
  if (!aplicado || !aplicado->IPDoEndpoint) return comum::Falhar("não há conexão de pé para mudar a rota de escape");
  return static_cast<PassoEscape&>(PassoDe(Protecao::Escape)).Reapontar(ambiente(), *aplicado, {novoGateway, novoDev});
}

void RegistrarDesfazerQueFalhou(const Ambiente& amb, std::string_view oQue, const comum::Erro& erro) {
  if (amb.registrar) amb.registrar(fmt::format("não consegui desfazer {}: {}", oQue, erro.Texto()));
}

void RegistrarDesfazerQueFalhou(const Ambiente& amb, std::string_view oQue, const comum::Execucao& r) {
  if (r.Ok()) return;
  const std::string_view saida = comum::Aparar(r.saida);
  if (!amb.registrar) return;
  amb.registrar(saida.empty() ? fmt::format("não consegui desfazer {}: {}", oQue, r.erro->Texto())
                              : fmt::format("não consegui desfazer {}: {} ({})", oQue, r.erro->Texto(), saida));
}

}  // namespace tunel
