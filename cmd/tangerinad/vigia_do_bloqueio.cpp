// The blocked policy's watch: its loop and its two repairs, the table put back and the policy
// made afresh after a change of network.

#include "vigia_do_bloqueio.hpp"

#include <linux/netfilter.h>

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
                                 std::string referencia, bool consultaPendente)
    : servico_(servico),
      geracao_(geracao),
      fonte_(std::move(fonte)),
      referencia_(std::move(referencia)),
      limiteDaTabela_(RegraDe(tunel::Protecao::Bloqueio)),
      limiteDaRede_(regraDaRede()),
      redePendente_(consultaPendente) {}

vigia::Opcoes VigiaDoBloqueio::Opcoes() {
  vigia::Opcoes o;
  o.Rede = true;
  o.Tabela = vigia::TabelaNft{NFPROTO_INET, bloqueio::Tabela};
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
  tabelaPendente_ = tabelaPendente_ || !o.MudancasNaTabela.empty() || o.TabelaIncerta;
  redePendente_ = redePendente_ || o.Rede;
  const auto agora = servico_.maquina.agora();
  const bool tabela = tabelaPendente_ && (limiteDaTabela_.Pode(agora) || !avisou_);
  const bool rede = redePendente_ && limiteDaRede_.Pode(agora);
  if (tabela || rede) {
    Fila::Bilhete vez;
    if (!tomarAVez(vez)) return false;
    // The table first: every moment without it the machine is in the clear.
    if (tabela && !manterTabela(o, agora)) return false;
    if (rede && !refazerPelaRede(agora)) return false;
  }
  std::optional<comum::Limitador::Instante> proxima;
  const auto considerar = [&](bool pendente, comum::Limitador& limite) {
    if (!pendente) return;
    const auto quando = limite.Proxima(agora).value_or(agora);
    if (!proxima || quando < *proxima) proxima = quando;
  };
  considerar(tabelaPendente_, limiteDaTabela_);
  considerar(redePendente_, limiteDaRede_);
  if (proxima) fonte_->Despertar(*proxima);
  return true;
}

bool VigiaDoBloqueio::manterTabela(const vigia::Ocorrencias& o, comum::Limitador::Instante agora) {
  if (!limiteDaTabela_.JanelaLivre(agora)) {
    if (!avisou_) {
      avisou_ = true;
      comum::registrar("o bloqueio de tráfego foi desfeito por outro programa {} vezes em {} s; espero antes de "
                       "pô-lo de volta",
                       limiteDaTabela_.Contadas(), JanelaDeReposicoes.count());
    }
    return true;
  }
  if (limiteDaTabela_.Contadas() == 0) avisou_ = false;
  if (!limiteDaTabela_.Pode(agora)) return true;
  // Our own transactions come back as news too, and find the table as they left it.
  auto listada = servico_.maquina.nft(bloqueio::LoteDeListagem());
  if (listada && *listada == referencia_) {
    tabelaPendente_ = false;
    return true;
  }
  const auto politica = servico_.bloqueioSemTunel();
  if (!politica) return false;  // taken away meanwhile: nothing of ours to keep
  auto nova = servico_.aplicarBloqueio(*politica);
  if (!nova) {
    limiteDaTabela_.Adiar(agora);
    comum::registrar("o bloqueio de tráfego foi mexido e não consegui pô-lo de volta: {}", nova.error().Texto());
    return true;
  }
  referencia_ = std::move(*nova);
  tabelaPendente_ = false;
  limiteDaTabela_.Feito(agora);
  std::string oQue;
  for (const auto& m : o.MudancasNaTabela) oQue += (oQue.empty() ? "" : ", ") + m;
  if (oQue.empty()) oQue = "a tabela não estava como a deixei";
  comum::registrar("outro programa mexeu no bloqueio de tráfego sem túnel ({}); pus a tabela inteira de volta", oQue);
  servico_.eventos.Reparou(tunel::Protecao::Bloqueio, o.QuemMudouATabela);
  return true;
}

bool VigiaDoBloqueio::refazerPelaRede(comum::Limitador::Instante agora) {
  redePendente_ = false;
  if (servico_.renovarBloqueio(referencia_)) {
    limiteDaRede_.Feito(agora);
  } else {
    // No lookup yet (no network, no resolver): tried again after a pause, news or not.
    limiteDaRede_.Adiar(agora);
    redePendente_ = true;
  }
  return true;
}

}  // namespace tangerinad
