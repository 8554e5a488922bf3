// The connection's watch: its loop, which hands each batch of news to the steps that follow it,
// and when it asks to be woken. The repairs themselves are in reparos.cpp.

#include "vigilancia.hpp"

#include <linux/netfilter.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "comum/registro.hpp"
#include "servico.hpp"
#include "tarefas.hpp"
#include "vigia_do_bloqueio.hpp"

namespace tangerinad {

using tunel::Protecao;

namespace {

template <class T>
bool algumEm(const std::vector<T>& a, const std::vector<T>& b) {
  return std::any_of(a.begin(), a.end(), [&](const T& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

Vigilancia::Vigilancia(Servico& servico, std::uint64_t geracao, std::string servidor,
                       std::unique_ptr<vigia::Fonte> fonte, const tunel::Tunel& conexao)
    : servico_(servico), geracao_(geracao), servidor_(std::move(servidor)), fonte_(std::move(fonte)) {
  for (const auto& passo : conexao.Passos()) {
    // Our table is kept by the policy's keeper (guardiao.hpp), whatever the policy.
    if (passo->Qual() == Protecao::Bloqueio) continue;
    cuidados_.push_back({passo->Qual(), passo->OQueVigiar(), Limitador(RegraDe(passo->Qual()))});
  }
}

vigia::Opcoes Vigilancia::OpcoesPara(const tunel::Vigiado& vigiado) {
  vigia::Opcoes o;
  o.Rede = vigiado.Rede || !vigiado.Enlaces.empty();
  o.Arquivos = vigiado.Arquivos;
  o.NomesNoBarramento = vigiado.NomesNoBarramento;
  o.Intervalo = IntervaloDoSilencio;
  return o;
}

void Vigilancia::Rodar() {
  for (const auto& aviso : fonte_->Avisos()) comum::registrar("vigia: {}", aviso);
  fonte_->Despertar(servico_.maquina.agora());
  fonte_->Rodar([this](const vigia::Ocorrencias& o) { return aoVigiar(o); });
}

bool Vigilancia::aindaEhMinha() { return servico_.operacoes.Travar()->geracao == geracao_ && !fonte_->Parado(); }

tunel::Tunel* Vigilancia::tomarAVez(Fila::Bilhete& vez) {
  {
    auto o = servico_.operacoes.Travar();
    if (o->geracao != geracao_) return nullptr;
    vez = servico_.fila.Senha();
  }
  tunel::Tunel* t = servico_.tunelDaVez(vez);
  // An operation accepted while we waited drew a later number: it runs after us, and what we
  // would do now is for it to decide.
  if (!aindaEhMinha() || t == nullptr || !t->Aplicado()) return nullptr;
  return t;
}

bool Vigilancia::concerne(const Cuidado& c, const vigia::Ocorrencias& o) const {
  const tunel::Vigiado& v = c.vigiado;
  return (v.Rede && o.Rede) || algumEm(v.Enlaces, o.EnlacesRemovidos) ||
         (v.Tabela && (!o.MudancasNaTabela.empty() || o.TabelaIncerta)) || algumEm(v.Arquivos, o.Arquivos) ||
         algumEm(v.NomesNoBarramento, o.NomesQueVoltaram);
}

void Vigilancia::ExclusaoMudou(std::chrono::milliseconds limite) {
  std::unique_lock trava(muExclusao_);
  const std::uint64_t meu = ++exclusaoPedida_;
  fonte_->Despertar(servico_.maquina.agora());
  cvExclusao_.wait_for(trava, limite, [&] { return exclusaoAtendida_ >= meu || fonte_->Parado(); });
}

bool Vigilancia::aoVigiar(const vigia::Ocorrencias& o) {
  for (const auto& aviso : o.Avisos) comum::registrar("vigia: {}", aviso);
  std::uint64_t exclusao = 0;
  {
    std::lock_guard trava(muExclusao_);
    exclusao = exclusaoPedida_;
  }
  const bool exclusaoNova = exclusao != exclusaoAtendida_;
  if (exclusaoNova) casaDaExclusao_.reset();
  for (auto& c : cuidados_) {
    // A rule or a table of ours may be gone: the escape step also keeps the exclusion's routing.
    c.pendente = c.pendente || concerne(c, o) || ((exclusaoNova || o.Roteamento) && c.qual == Protecao::Escape);
  }
  // Answered whatever comes of it: the requester only waits for the routing to be looked at.
  const auto atender = [&] {
    if (!exclusaoNova) return;
    std::lock_guard trava(muExclusao_);
    exclusaoAtendida_ = exclusao;
    cvExclusao_.notify_all();
  };
  struct AoSair {
    std::function<void()> f;
    ~AoSair() { f(); }
  } aoSair{atender};
  const auto agora = servico_.maquina.agora();
  if (std::any_of(cuidados_.begin(), cuidados_.end(), [&](Cuidado& c) { return podeAgir(c, agora); })) {
    Fila::Bilhete vez;
    tunel::Tunel* t = tomarAVez(vez);
    if (t == nullptr) return false;
    for (auto& c : cuidados_) {
      if (!podeAgir(c, agora)) continue;
      switch (c.qual) {
        case Protecao::Bloqueio:
          break;
        case Protecao::Escape:
          manterRotasDeCasa(*t, c, agora);
          repararEndpointDoPar(*t);
          break;
        case Protecao::Enlace:
          if (!manterInterface(*t, c, agora)) return false;
          break;
        case Protecao::DNS:
          manterDns(*t, c, !o.NomesQueVoltaram.empty(), agora);
          break;
      }
    }
  } else if (!aindaEhMinha()) {
    return false;
  }
  agendar(agora);
  // Last: reading the counters may wait for the situation's lock behind a status answer.
  if (o.Tique) vigiarSilencio();
  return true;
}

bool Vigilancia::podeAgir(Cuidado& c, Limitador::Instante agora) {
  if (!c.pendente) return false;
  switch (c.qual) {
    case Protecao::Bloqueio:
      return false;
    case Protecao::Enlace:
      // Whether the interface is gone is looked at on news; attempts wait for their pause.
      return !religando_ || c.limite.Pode(agora);
    case Protecao::Escape:
      return c.limite.Pode(agora);
    case Protecao::DNS:
      // A full window still lets what another program wrote be taken note of.
      return c.limite.Pode(agora) || !c.limite.JanelaLivre(agora);
  }
  return true;
}

void Vigilancia::agendar(Limitador::Instante agora) {
  std::optional<Limitador::Instante> primeira;
  for (auto& c : cuidados_) {
    if (!c.pendente) continue;
    const auto quando = c.limite.Proxima(agora).value_or(agora);
    if (!primeira || quando < *primeira) primeira = quando;
  }
  if (primeira) fonte_->Despertar(*primeira);
}

void Vigilancia::vigiarSilencio() {
  {
    auto e = servico_.estado.Travar();
    const bool conectado = e->situacao == protocolo::Situacao::Conectado;
    if (!conectado && !(e->situacao == protocolo::Situacao::ComProblema && silencio_.Calado())) return;
  }
  if (!aindaEhMinha()) return;
  const auto agora = servico_.maquina.agora();
  // With nothing sent into the tunnel since the last look there is nothing to wait an answer
  // for, and no program is run.
  auto enviado = servico_.maquina.enviadoPor(tunel::Interface);
  if (!enviado) return;
  const bool enviou = enviado != enviadoPelaInterface_;
  enviadoPelaInterface_ = enviado;
  if (!enviou && !silencio_.Desconfiado() && !silencio_.Calado()) {
    silencio_.NadaEnviado(agora);
    return;
  }
  // A failed or hung `wg` tells nothing: the situation stays as it is.
  auto transferencia = TransferenciaDoTunel(servico_.maquina);
  if (!transferencia) return;
  std::optional<std::chrono::seconds> idade;
  if (silencio_.Desconfiado()) idade = IdadeDoHandshakeDoTunel(servico_.maquina);
  switch (silencio_.Avaliar(*transferencia, agora, idade)) {
    case Silencio::Mudanca::Nenhuma:
      return;
    case Silencio::Mudanca::Calou:
      if (!servico_.trocar({.movimento = Movimento::Calar, .servidor = servidor_, .seAinda = geracao_}).moveu) return;
      comum::registrar("o servidor parou de responder: o túnel envia e nada volta; com problema (o bloqueio, as rotas "
                       "e o DNS continuam)");
      return;
    case Silencio::Mudanca::Voltou:
      if (!servico_.trocar({.movimento = Movimento::Voltar, .servidor = servidor_, .seAinda = geracao_}).moveu) return;
      comum::registrar("o servidor voltou a responder; conectado");
      return;
  }
}

void Servico::iniciarVigilancia(std::uint64_t geracaoDaConexao, const std::string& nomeDoServidor,
                                const tunel::Tunel& conexao) {
  auto v = maquina.abrirVigia(Vigilancia::OpcoesPara(conexao.OQueVigiar()));
  if (!v) {
    comum::registrar("não vou vigiar a conexão: {}", v.error().Texto());
    return;
  }
  auto nova = std::make_shared<Vigilancia>(*this, geracaoDaConexao, nomeDoServidor, std::move(*v), conexao);
  {
    auto o = operacoes.Travar();
    if (o->geracao != geracaoDaConexao) return;
    o->vigilancia = nova;
  }
  if (auto ok = iniciarTarefa([nova] { nova->Rodar(); }); !ok) {
    comum::registrar("não vou vigiar a conexão: {}", ok.error().Texto());
    auto o = operacoes.Travar();
    if (o->vigilancia == nova) o->vigilancia.reset();
  }
}

void Operacoes::PararVigilancia() {
  if (vigilancia) vigilancia->Parar();
  vigilancia.reset();
  if (vigiaDoBloqueio) vigiaDoBloqueio->Parar();
  vigiaDoBloqueio.reset();
}

}  // namespace tangerinad
