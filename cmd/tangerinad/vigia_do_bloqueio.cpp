// The blocked policy's watch: its loop, and the policy made afresh after a change of network.

#include "vigia_do_bloqueio.hpp"

#include <algorithm>
#include <utility>

#include "comum/registro.hpp"
#include "servico.hpp"
#include "vigilancia.hpp"

namespace tangerinad {

namespace {

// A new network brings its resolvers (DHCP), then its routes, in a burst: made afresh at most this
// often, and a lookup that failed is tried again with the usual growing pauses.
comum::Limitador::Regra regraDaRede() {
  return {.Vezes = 5, .Janela = std::chrono::seconds(30), .PausaInicial = std::chrono::milliseconds(1000),
          .PausaMaxima = PausaMaxima};
}

}  // namespace

VigiaDoBloqueio::VigiaDoBloqueio(Servico& servico, std::uint64_t geracao, std::unique_ptr<vigia::Fonte> fonte,
                                 bool consultaPendente)
    : servico_(servico), geracao_(geracao), fonte_(std::move(fonte)), limiteDaRede_(regraDaRede()),
      redePendente_(consultaPendente) {}

vigia::Opcoes VigiaDoBloqueio::Opcoes() {
  vigia::Opcoes o;
  o.Rede = true;
  return o;
}

void VigiaDoBloqueio::Rodar() {
  for (const auto& aviso : fonte_->Avisos()) comum::registrar("vigia: {}", aviso);
  fonte_->Despertar(servico_.maquina.agora());
  fonte_->Rodar([this](const vigia::Ocorrencias& o) { return aoVigiar(o); });
}

bool VigiaDoBloqueio::tomarAVez(Fila::Bilhete& vez) {
  {
    auto o = servico_.operacoes.Travar();
    if (o->geracao != geracao_ || fonte_->Parado()) return false;
    vez = servico_.fila.Senha();
  }
  vez.Esperar();
  // An operation accepted while we waited runs after us, and decides for itself.
  auto o = servico_.operacoes.Travar();
  return o->geracao == geracao_ && !fonte_->Parado();
}

bool VigiaDoBloqueio::aoVigiar(const vigia::Ocorrencias& o) {
  for (const auto& aviso : o.Avisos) comum::registrar("vigia: {}", aviso);
  redePendente_ = redePendente_ || o.Rede;
  const auto agora = servico_.maquina.agora();
  if (redePendente_ && limiteDaRede_.Pode(agora)) {
    Fila::Bilhete vez;
    if (!tomarAVez(vez)) return false;
    refazerPelaRede(agora);
  }
  if (redePendente_) fonte_->Despertar(limiteDaRede_.Proxima(agora).value_or(agora));
  return true;
}

void VigiaDoBloqueio::refazerPelaRede(comum::Limitador::Instante agora) {
  redePendente_ = false;
  if (servico_.renovarBloqueio()) {
    limiteDaRede_.Feito(agora);
  } else {
    // No lookup yet (no network, no resolver): tried again after a pause, news or not.
    limiteDaRede_.Adiar(agora);
    redePendente_ = true;
  }
}

}  // namespace tangerinad
