// The reactions of a connection's watch. Every one works from the machine as it is now (the
// routes, the file, the interface), so a burst of events or a lost one leads to the same place.

#include "vigilancia.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/netfilter.h>

#include <algorithm>
#include <utility>

#include "comum/registro.hpp"
#include "dns/dns.hpp"
#include "conexao_guardada.hpp"
#include "endpoint_do_par.hpp"
#include "servico.hpp"
#include "tarefas.hpp"

namespace tangerinad {

namespace {

// The tunnel's own addresses, without their prefix lengths.
std::vector<std::string> enderecosDoTunel(const tunel::Config& c) {
  std::vector<std::string> r;
  for (const auto& e : c.EnderecoInterno) r.push_back(e.endereco.texto);
  return r;
}

int familiaDe(const comum::Endereco& endereco) { return endereco.V6() ? AF_INET6 : AF_INET; }

}  // namespace

std::optional<tunel::RotaCasa> escolherRotaDeCasa(const std::vector<vigia::Rota>& rotas, const std::vector<std::string>& nomes,
                                             const tunel::Config& conexao) {
  const auto proprios = enderecosDoTunel(conexao);
  std::optional<tunel::RotaCasa> escolhida;
  std::uint32_t metrica = 0;
  for (std::size_t i = 0; i < rotas.size() && i < nomes.size(); ++i) {
    const auto& r = rotas[i];
    if (r.Removida || r.Prefixo != 0 || r.Tipo != RTN_UNICAST || r.Gateway.empty() || nomes[i].empty()) continue;
    // A default route into the tunnel is the tunnel's own business, not a way home.
    if (nomes[i] == tunel::Interface) continue;
    if (std::find(proprios.begin(), proprios.end(), r.Gateway) != proprios.end()) continue;
    if (r.Gateway == conexao.Resolvedor.texto) continue;
    if (!escolhida || r.Metrica < metrica) {
      escolhida = tunel::RotaCasa{r.Gateway, nomes[i]};
      metrica = r.Metrica;
    }
  }
  return escolhida;
}

Vigilancia::Vigilancia(Servico& servico, std::uint64_t geracao, std::string servidor,
                       std::unique_ptr<vigia::Vigia> vigia)
    : servico_(servico),
      geracao_(geracao),
      servidor_(std::move(servidor)),
      vigia_(std::move(vigia)),
      nft_(servico.maquina.nft) {}

vigia::Opcoes Vigilancia::OpcoesPara(const dns::Aplicador* aplicador) {
  vigia::Opcoes o;
  o.Rede = true;
  if (aplicador != nullptr) {
    dns::Vigiado v = aplicador->OQueVigiar(tunel::Interface);
    o.Arquivos = std::move(v.Arquivos);
    o.NomesNoBarramento = std::move(v.NomesNoBarramento);
  }
  o.Tabela = vigia::TabelaNft{NFPROTO_INET, bloqueio::Tabela};
  o.Intervalo = IntervaloDoSilencio;
  return o;
}

void Vigilancia::Rodar() {
  for (const auto& aviso : vigia_->Avisos()) comum::registrar("vigia: {}", aviso);
  // The table as the bring-up left it; the watcher was already following it, so any change
  // made since shows up as news and is compared with this.
  tabelaDeixada_ = nft_(bloqueio::LoteDeListagem()).value_or("");
  vigia_->Rodar([this](const vigia::Ocorrencias& o) { return aoVigiar(o); });
}

bool Vigilancia::aindaEhMinha() {
  return servico_.estado.Travar()->geracao == geracao_ && !vigia_->Parado();
}

tunel::Tunel* Vigilancia::tomarAVez(Fila::Bilhete& vez) {
  {
    auto e = servico_.estado.Travar();
    if (e->geracao != geracao_) return nullptr;
    vez = servico_.fila.Senha();
  }
  tunel::Tunel* t = servico_.tunelDaVez(vez);
  // An operation accepted while we waited drew a later number: it runs after us, and what we
  // would do now is for it to decide.
  if (!aindaEhMinha() || t == nullptr || !t->Aplicado()) return nullptr;
  return t;
}

bool Vigilancia::aoVigiar(const vigia::Ocorrencias& o) {
  for (const auto& aviso : o.Avisos) comum::registrar("vigia: {}", aviso);
  if (o.Tique) vigiarSilencio();
  const bool tabela = !o.MudancasNaTabela.empty() || o.TabelaIncerta || (o.Tique && tabelaPendente_);
  // After backing off from a fight over the resolver file, the tick puts the tunnel's back once
  // the window allows: the other program may have gone quiet with its own file in place.
  const bool dnsDeVolta = o.Tique && desistiDoDns_ && janelaDeReescritasLivre(std::chrono::steady_clock::now());
  const bool maquina =
      o.Rede || !o.EnlacesRemovidos.empty() || !o.Arquivos.empty() || !o.NomesQueVoltaram.empty() || dnsDeVolta;
  if (!tabela && !maquina) return aindaEhMinha();
  Fila::Bilhete vez;
  tunel::Tunel* t = tomarAVez(vez);
  if (t == nullptr) return false;
  // First, as every moment without it is a moment the machine is in the clear.
  if (tabela) manterTabela(*t, o);
  if (!maquina) return true;
  const bool sumiu = std::find(o.EnlacesRemovidos.begin(), o.EnlacesRemovidos.end(), tunel::Interface) !=
                         o.EnlacesRemovidos.end() ||
                     ::if_nametoindex(tunel::Interface.c_str()) == 0;
  if (sumiu) {
    if (!servico_.trocar({.para = protocolo::Situacao::ComProblema, .servidor = servidor_, .seAinda = geracao_}).moveu) {
      return false;
    }
    comum::registrar("o túnel caiu (a interface {} sumiu); o bloqueio continua e vou subi-lo de novo", tunel::Interface);
    vez = Fila::Bilhete();
    return religar();
  }
  if (o.Rede) {
    reapontarEscape(*t);
    // A change of network is when the tunnel's packets may have gone round through the tunnel
    // and WireGuard followed them there; with the escape route in place, that is all that keeps
    // a loop going.
    if (auto laco = RepararEndpointDoPar(servico_.maquina, *t->Aplicado()); !laco) {
      comum::registrar("{}", laco.error().Texto());
    } else if (*laco) {
      comum::registrar("o WireGuard mandava os pacotes do túnel para {}, um laço pelo próprio túnel; devolvi-os a {}",
                       (*laco)->Texto(), t->Aplicado()->IPDoEndpoint->ComPorta(t->Aplicado()->Endpoint.porta));
    }
  }
  if (!o.Arquivos.empty() || !o.NomesQueVoltaram.empty() || dnsDeVolta) reafirmarDns(*t, !o.NomesQueVoltaram.empty());
  return true;
}

void Vigilancia::manterTabela(tunel::Tunel& t, const vigia::Ocorrencias& o) {
  const auto agora = std::chrono::steady_clock::now();
  while (!reposicoes_.empty() && agora - reposicoes_.front() >= JanelaDeReposicoes) reposicoes_.pop_front();
  if (reposicoes_.empty()) avisouLimite_ = false;
  if (reposicoes_.size() >= ReposicoesPermitidas) {
    // Not even looked at until the window has room: a program flushing in a loop costs us one
    // wake-up per flush and nothing more. The watch's next tick looks again.
    tabelaPendente_ = true;
    if (!avisouLimite_) {
      avisouLimite_ = true;
      comum::registrar("o bloqueio de tráfego foi desfeito por outro programa {} vezes em {} s; espero antes de "
                       "pô-lo de volta (as rotas e o DNS continuam como estão)",
                       reposicoes_.size(), JanelaDeReposicoes.count());
    }
    return;
  }
  // Our own transactions come back as news too, and find the table as they left it.
  auto listada = nft_(bloqueio::LoteDeListagem());
  if (listada && *listada == tabelaDeixada_) {
    tabelaPendente_ = false;
    return;
  }
  const tunel::Config& c = *t.Aplicado();
  if (!c.IPDoEndpoint) return;
  auto regras = bloqueio::Preparar(*c.IPDoEndpoint, c.Endpoint.porta, c.Resolvedor, tunel::Interface);
  if (!regras) {
    comum::registrar("o bloqueio de tráfego foi mexido e não consigo refazê-lo: {}", regras.error().Texto());
    return;
  }
  // Replaced whole, never patched: whatever was added, removed or reordered goes with it.
  if (auto ok = bloqueio::Aplicar(nft_, *regras); !ok) {
    tabelaPendente_ = true;
    comum::registrar("o bloqueio de tráfego foi mexido e não consegui pô-lo de volta: {}", ok.error().Texto());
    return;
  }
  reposicoes_.push_back(agora);
  tabelaPendente_ = false;
  tabelaDeixada_ = nft_(bloqueio::LoteDeListagem()).value_or("");
  std::string oQue;
  for (const auto& m : o.MudancasNaTabela) oQue += (oQue.empty() ? "" : ", ") + m;
  if (oQue.empty()) oQue = "a tabela não estava como a deixei";
  std::string quem;
  for (const auto& q : o.QuemMudouATabela) quem += (quem.empty() ? " por " : ", ") + comum::citar(q);
  comum::registrar("outro programa mexeu no bloqueio de tráfego ({}{}); pus a tabela inteira de volta", oQue, quem);
}

void Vigilancia::vigiarSilencio() {
  {
    auto e = servico_.estado.Travar();
    if (e->geracao != geracao_) return;
    const bool conectado = e->situacao == protocolo::Situacao::Conectado;
    if (!conectado && !(e->situacao == protocolo::Situacao::ComProblema && silencio_.Calado())) return;
  }
  const auto agora = std::chrono::steady_clock::now();
  // With nothing sent into the tunnel since the last look there is nothing to wait an answer
  // for, and no program is run.
  auto enviado = EnviadoPelaInterface();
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
    case Silencio::Mudanca::Calou: {
      if (!servico_
               .trocar({.para = protocolo::Situacao::ComProblema,
                        .servidor = servidor_,
                        .seAinda = geracao_,
                        .de = {protocolo::Situacao::Conectado}})
               .moveu) {
        return;
      }
      comum::registrar("o servidor parou de responder: o túnel envia e nada volta; com problema (o bloqueio, as rotas "
                       "e o DNS continuam)");
      return;
    }
    case Silencio::Mudanca::Voltou: {
      if (!servico_
               .trocar({.para = protocolo::Situacao::Conectado,
                        .servidor = servidor_,
                        .seAinda = geracao_,
                        .de = {protocolo::Situacao::ComProblema}})
               .moveu) {
        return;
      }
      comum::registrar("o servidor voltou a responder; conectado");
      return;
    }
  }
}

void Vigilancia::reapontarEscape(tunel::Tunel& t) {
  const tunel::Config& c = *t.Aplicado();
  if (!c.IPDoEndpoint) return;
  const comum::Endereco& servidor = *c.IPDoEndpoint;
  auto rotas = servico_.maquina.rotas(familiaDe(servidor));
  if (!rotas) {
    comum::registrar("não consegui ler as rotas: {}", rotas.error().Texto());
    return;
  }
  std::vector<std::string> nomes;
  for (const auto& r : *rotas) nomes.push_back(servico_.maquina.nomeDaInterface(r.Saida));
  // No way home right now: wait for one; the escape route went with the old one, if at all.
  auto casa = escolherRotaDeCasa(*rotas, nomes, c);
  if (!casa) {
    if (ultimaRota_) comum::registrar("sem rota padrão fora do túnel; espero a rede voltar");
    ultimaRota_.reset();
    return;
  }
  ultimaRota_ = casa;
  for (std::size_t i = 0; i < rotas->size(); ++i) {
    const auto& r = (*rotas)[i];
    if (r.Prefixo == static_cast<unsigned>(servidor.Bits()) && r.Destino == servidor.texto && r.Gateway == casa->Gateway && nomes[i] == casa->Dev &&
        t.Gateway() == casa->Gateway && t.SaidaDev() == casa->Dev) {
      return;  // already where it should be
    }
  }
  if (auto ok = t.ReapontarEscape(casa->Gateway, casa->Dev); !ok) {
    comum::registrar("a rede mudou, mas não consegui mudar a rota de escape: {}", ok.error().Texto());
    return;
  }
  comum::registrar("a rede mudou: a rota para o servidor agora sai por {} via {}", casa->Dev, casa->Gateway);
}

bool Vigilancia::janelaDeReescritasLivre(std::chrono::steady_clock::time_point agora) {
  while (!reescritas_.empty() && agora - reescritas_.front() > JanelaDeReescritas) reescritas_.pop_front();
  return reescritas_.size() < static_cast<std::size_t>(ReescritasPermitidas);
}

void Vigilancia::reafirmarDns(tunel::Tunel& t, bool servicoReiniciou) {
  const tunel::Config& c = *t.Aplicado();
  dns::Aplicador* aplicador = t.DNS();
  if (aplicador == nullptr) return;
  const auto agora = std::chrono::steady_clock::now();
  const bool podeReescrever = janelaDeReescritasLivre(agora);
  auto r = aplicador->Reafirmar(tunel::Interface, c.Resolvedor.texto, podeReescrever);
  // A service that has just taken its bus name may not be ready for us yet; a few short tries
  // cover that without holding the turn for long (a stop ends them at once).
  for (int tentativa = 1; !r && servicoReiniciou && tentativa < 8; ++tentativa) {
    if (!vigia_->Pausar(std::chrono::milliseconds(250))) break;
    r = aplicador->Reafirmar(tunel::Interface, c.Resolvedor.texto, podeReescrever);
  }
  if (!r) {
    comum::registrar("{}", r.error().Texto());
    return;
  }
  if (*r != dns::Reafirmacao::Link) avisouLink_ = false;
  switch (*r) {
    case dns::Reafirmacao::Nosso:
      desistiDoDns_ = false;
      break;
    case dns::Reafirmacao::Reescrito:
      reescritas_.push_back(agora);
      if (desistiDoDns_) {
        desistiDoDns_ = false;
        comum::registrar("o {} ficou {} s sem disputa; voltei a pôr o DNS do túnel nele", servico_.caminhos.ResolvConf,
                         JanelaDeReescritas.count());
      }
      comum::registrar("{}", aplicador->Reposto(tunel::Interface));
      break;
    case dns::Reafirmacao::Adotado:
      if (!desistiDoDns_) {
        desistiDoDns_ = true;
        comum::registrar("o {} foi reescrito por outro programa mais de {} vezes em {} s; paro de disputá-lo "
                         "até a janela passar (o bloqueio continua mandando o DNS só pelo túnel)",
                         servico_.caminhos.ResolvConf, ReescritasPermitidas, JanelaDeReescritas.count());
      }
      break;
    case dns::Reafirmacao::Link:
      if (!avisouLink_) {
        avisouLink_ = true;
        comum::registrar("o {} virou um link de outro gerenciador de DNS; não vou disputá-lo, e ao desconectar "
                         "ele fica como está",
                         servico_.caminhos.ResolvConf);
      }
      break;
  }
}

bool Vigilancia::religar() {
  std::chrono::seconds pausa{1};
  for (int tentativa = 1;; ++tentativa) {
    if (!vigia_->Pausar(pausa)) return false;
    Fila::Bilhete vez;
    tunel::Tunel* t = tomarAVez(vez);
    if (t == nullptr) return false;
    // Another program may have flushed the firewall, or the network changed, while the tunnel
    // was down.
    manterTabela(*t, vigia::Ocorrencias{});
    reapontarEscape(*t);
    auto ok = [&]() -> comum::Resultado<void> {
      auto chave = comum::LerArquivo(servico_.caminhos.Chave());
      if (!chave) return comum::Falha(comum::Erro::Envolver("ler a chave", chave.error()));
      tunel::Config cfg = *t->Aplicado();
      cfg.ChavePrivada = std::string(comum::Aparar(*chave));
      apagarSegredo(*chave);
      auto r = t->Religar(cfg);
      apagarSegredo(cfg.ChavePrivada);
      return r;
    }();
    if (ok) {
      if (!servico_.trocar({.para = protocolo::Situacao::Conectado, .servidor = servidor_, .seAinda = geracao_}).moveu) {
        return false;
      }
      silencio_.Recomecar();
      enviadoPelaInterface_.reset();
      comum::registrar("túnel de pé de novo na tentativa {}; conectado", tentativa);
      return true;
    }
    const auto proxima = std::min(pausa * 2, std::chrono::duration_cast<std::chrono::seconds>(PausaMaxima));
    comum::registrar("tentativa {} de subir o túnel de novo falhou: {}; próxima em {} s", tentativa, ok.error().Texto(),
                     proxima.count());
    pausa = proxima;
  }
}

void Servico::iniciarVigilancia(std::uint64_t geracaoDaConexao, const std::string& nomeDoServidor,
                                const dns::Aplicador* dnsAplicado) {
  auto v = vigia::Vigia::Abrir(Vigilancia::OpcoesPara(dnsAplicado));
  if (!v) {
    comum::registrar("não vou vigiar a conexão: {}", v.error().Texto());
    return;
  }
  auto nova = std::make_shared<Vigilancia>(*this, geracaoDaConexao, nomeDoServidor, std::move(*v));
  {
    auto e = estado.Travar();
    if (e->geracao != geracaoDaConexao) return;
    e->vigilancia = nova;
  }
  if (auto ok = iniciarTarefa([nova] { nova->Rodar(); }); !ok) {
    comum::registrar("não vou vigiar a conexão: {}", ok.error().Texto());
    auto e = estado.Travar();
    if (e->vigilancia == nova) e->vigilancia.reset();
  }
}

void Estado::PararVigilancia() {
  if (!vigilancia) return;
  vigilancia->Parar();
  vigilancia.reset();
}

}  // namespace tangerinad
