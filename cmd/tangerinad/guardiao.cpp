#include "guardiao.hpp"

#include <linux/netfilter.h>

#include <variant>

#include "comum/registro.hpp"
#include "tarefas.hpp"
#include "vigilancia.hpp"

namespace tangerinad {

namespace {

bool comTabela(const std::optional<bloqueio::Politica>& p) {
  return p && !std::holds_alternative<bloqueio::Livre>(*p);
}

// The log's words for the table of each policy.
const char* nomeDoBloqueio(const bloqueio::Politica& p) {
  return std::holds_alternative<bloqueio::Bloqueado>(p) ? "bloqueio de tráfego sem túnel" : "bloqueio de tráfego";
}

}  // namespace

Guardiao::Guardiao(const Maquina& maquina) : maquina_(maquina), limite_(RegraDe(tunel::Protecao::Bloqueio)) {}

vigia::Opcoes Guardiao::Opcoes() {
  vigia::Opcoes o;
  o.Rede = false;
  o.Tabela = vigia::TabelaNft{NFPROTO_INET, bloqueio::Tabela};
  return o;
}

comum::Resultado<void> Guardiao::aplicar(const bloqueio::Politica& politica) {
  const auto exclusao = bloqueio::IdentidadeDaExclusao();
  auto r = maquina_.nft(bloqueio::LoteDaPolitica(politica));
  if (!r) return comum::Falha(r.error());
  emVigor_ = politica;
  exclusao_ = exclusao;
  referencia_.reset();
  if (comTabela(emVigor_)) {
    // Still under the lock: nothing of ours runs between the transaction and this listing, and
    // another program's edit made after it shows up as news to compare with it.
    if (auto listada = maquina_.nft(bloqueio::LoteDeListagem())) referencia_ = std::move(*listada);
  }
  return {};
}

comum::Resultado<void> Guardiao::Por(const bloqueio::Politica& politica) {
  std::lock_guard trava(mu_);
  auto ok = aplicar(politica);
  if (ok && comTabela(emVigor_) && !fonte_) iniciarVigia();
  return ok;
}

void Guardiao::Largar() {
  std::lock_guard trava(mu_);
  emVigor_ = bloqueio::Livre{};
  referencia_.reset();
}

void Guardiao::ExclusaoTalvezMudou() {
  std::lock_guard trava(mu_);
  if (!comTabela(emVigor_) || bloqueio::IdentidadeDaExclusao() == exclusao_) return;
  if (auto ok = aplicar(*emVigor_); !ok) {
    comum::registrar("não consegui refazer o bloqueio de tráfego para os programas fora do túnel: {}",
                     ok.error().Texto());
    return;
  }
  comum::registrar("o cgroup dos programas fora do túnel mudou; refiz o bloqueio de tráfego com ele");
}

void Guardiao::iniciarVigia() {
  if (!maquina_.abrirVigia) return;
  auto aberta = maquina_.abrirVigia(Opcoes());
  if (!aberta) {
    comum::registrar("não vou vigiar o bloqueio de tráfego: {}", aberta.error().Texto());
    return;
  }
  fonte_ = std::shared_ptr<vigia::Fonte>(std::move(*aberta));
  for (const auto& aviso : fonte_->Avisos()) comum::registrar("vigia: {}", aviso);
  // Lives as long as the process: the service that owns this object is never destroyed.
  auto fonte = fonte_;
  if (auto ok = iniciarTarefa([this, fonte] {
        fonte->Despertar(maquina_.agora());
        fonte->Rodar([this](const vigia::Ocorrencias& o) { return aoVigiar(o); });
      });
      !ok) {
    comum::registrar("não vou vigiar o bloqueio de tráfego: {}", ok.error().Texto());
    fonte_.reset();
  }
}

bool Guardiao::aoVigiar(const vigia::Ocorrencias& o) {
  for (const auto& aviso : o.Avisos) comum::registrar("vigia: {}", aviso);
  const auto agora = maquina_.agora();
  std::lock_guard trava(mu_);
  pendente_ = pendente_ || !o.MudancasNaTabela.empty() || o.TabelaIncerta;
  // A full window is said once, then waited out: a program flushing in a loop costs one wake-up
  // per flush and no transaction.
  if (pendente_ && (limite_.Pode(agora) || !avisou_)) manter(o, agora);
  if (pendente_) fonte_->Despertar(limite_.Proxima(agora).value_or(agora));
  return true;
}

void Guardiao::manter(const vigia::Ocorrencias& o, comum::Limitador::Instante agora) {
  if (!comTabela(emVigor_)) {
    pendente_ = false;
    return;
  }
  const char* nome = nomeDoBloqueio(*emVigor_);
  if (!limite_.JanelaLivre(agora)) {
    if (!avisou_) {
      avisou_ = true;
      comum::registrar(
          "o bloqueio de tráfego foi desfeito por outro programa {} vezes em {} s; espero antes de pô-lo de volta{}",
          limite_.Contadas(), JanelaDeReposicoes.count(),
          std::holds_alternative<bloqueio::Regras>(*emVigor_) ? " (as rotas e o DNS continuam como estão)" : "");
    }
    return;
  }
  if (limite_.Contadas() == 0) avisou_ = false;
  if (!limite_.Pode(agora)) return;  // a refused transaction's pause
  const bool noticia = !o.MudancasNaTabela.empty() || o.TabelaIncerta;
  auto listada = maquina_.nft(bloqueio::LoteDeListagem());
  if (listada) {
    avisouLeitura_ = false;
    // Our own transactions come back as news too, and find the table as they left it.
    if (referencia_ == *listada || (!referencia_ && !noticia)) {
      referencia_ = std::move(*listada);
      pendente_ = false;
      return;
    }
  } else {
    // A listing fails when the table is gone, and also when nftables cannot answer: only the
    // first is another program's doing.
    auto ativo = bloqueio::Ativo(maquina_.nft);
    if (!ativo || *ativo) {
      if (!avisouLeitura_) {
        avisouLeitura_ = true;
        comum::registrar("não consegui ler o {}: {}", nome, (ativo ? listada.error() : ativo.error()).Texto());
      }
      limite_.Adiar(agora);
      return;
    }
  }
  // Replaced whole, never patched: whatever was added, removed or reordered goes with it.
  if (auto ok = aplicar(*emVigor_); !ok) {
    limite_.Adiar(agora);
    comum::registrar("o bloqueio de tráfego foi mexido e não consegui pô-lo de volta: {}", ok.error().Texto());
    return;
  }
  pendente_ = false;
  limite_.Feito(agora);
  std::string oQue;
  for (const auto& m : o.MudancasNaTabela) oQue += (oQue.empty() ? "" : ", ") + m;
  if (oQue.empty()) oQue = "a tabela não estava como a deixei";
  std::string quem;
  for (const auto& q : o.QuemMudouATabela) quem += (quem.empty() ? " por " : ", ") + comum::citar(q);
  comum::registrar("outro programa mexeu no {} ({}{}); pus a tabela inteira de volta", nome, oQue, quem);
  if (AoReparar) AoReparar(o.QuemMudouATabela);
}

}  // namespace tangerinad
