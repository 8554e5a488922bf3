// The firewall step: our table, its reference listing, and putting it back whole.

#include <fmt/format.h>

#include "tunel/passos.hpp"

namespace tunel {

comum::Resultado<void> PassoBloqueio::Preparar(const Ambiente&, const Config& cfg) {
  if (!cfg.IPDoEndpoint) {
    return comum::Falhar("sem o IP do servidor não há rota de escape, e o túnel se estrangularia");
  }
  auto regras = bloqueio::Preparar(*cfg.IPDoEndpoint, cfg.Endpoint.porta, cfg.Resolvedor, Interface);
  if (!regras) return comum::Falha(comum::Erro::Envolver("bloqueio de tráfego", regras.error()));
  regras_ = std::move(*regras);
  return {};
}

comum::Resultado<void> PassoBloqueio::transacao(const Ambiente& amb, const bloqueio::Regras& regras) {
  // The daemon's keeper makes the transaction (the exclusion as it is then) and keeps the table.
  if (amb.porPolitica) return amb.porPolitica(regras);
  // The exclusion's cgroup as it is now: nft resolves its path in this very transaction.
  bloqueio::Regras agora = regras;
  agora.exclusao = bloqueio::ExclusaoNaMaquina();
  if (auto ok = bloqueio::Aplicar(amb.nft, agora); !ok) return ok;
  // Still under the caller's turn: nothing of ours runs between the transaction and this
  // listing, and another program's edit made after it shows up as news to compare with it.
  referencia_ = amb.nft(bloqueio::LoteDeListagem()).value_or("");
  return {};
}

comum::Resultado<void> PassoBloqueio::Aplicar(const Ambiente& amb, const Config&) {
  if (auto ok = transacao(amb, *regras_); !ok) return comum::Falha(comum::Erro::Envolver("bloqueio de tráfego", ok.error()));
  return {};
}

void PassoBloqueio::Desfazer(const Ambiente& amb) {
  regras_.reset();
  referencia_.clear();
  // Left in place, the table keeps the machine off the network: never silent.
  auto ok = amb.porPolitica ? amb.porPolitica(bloqueio::Livre{}) : bloqueio::Remover(amb.nft);
  if (!ok && amb.registrar) {
    amb.registrar(fmt::format("não consegui tirar o bloqueio de tráfego: {}", ok.error().Texto()));
  }
}

comum::Resultado<bool> PassoBloqueio::Presente(const Ambiente& amb) const { return bloqueio::Ativo(amb.nft); }

comum::Resultado<Reafirmacao> PassoBloqueio::Reafirmar(const Ambiente& amb, const Config&, const Momento&) {
  // Our own transactions come back as news too, and find the table as they left it.
  auto listada = amb.nft(bloqueio::LoteDeListagem());
  if (listada && *listada == referencia_) return Reafirmacao::Nosso;
  if (!regras_) return comum::Falhar("não há regras desta conexão para refazer o bloqueio");
  // Replaced whole, never patched: whatever was added, removed or reordered goes with it.
  if (auto ok = transacao(amb, *regras_); !ok) return comum::Falha(ok.error());
  return Reafirmacao::Reescrito;
}

Vigiado PassoBloqueio::OQueVigiar() const {
  Vigiado v;
  v.Tabela = true;
  return v;
}

}  // namespace tunel
