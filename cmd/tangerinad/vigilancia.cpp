// The reactions of a connection's watch. Every one works from the machine as it is now (the
// routes, the file, the interface), so a burst of events or a lost one leads to the same place.

#include "vigilancia.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <linux/netfilter.h>

#include <algorithm>
#include <utility>

#include "comum/registro.hpp"
#include "conexao_guardada.hpp"
#include "servico.hpp"
#include "tarefas.hpp"

namespace tangerinad {

using tunel::Protecao;

namespace {

// The tunnel's own addresses, without their prefix lengths.
std::vector<std::string> enderecosDoTunel(const tunel::Config& c) {
  std::vector<std::string> r;
  for (const auto& e : c.EnderecoInterno) r.push_back(e.endereco.texto);
  return r;
}

int familiaDe(const comum::Endereco& endereco) { return endereco.V6() ? AF_INET6 : AF_INET; }

template <class T>
bool algumEm(const std::vector<T>& a, const std::vector<T>& b) {
  return std::any_of(a.begin(), a.end(), [&](const T& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

std::optional<tunel::RotaCasa> escolherRotaDeCasa(const std::vector<vigia::Rota>& rotas,
                                                  const std::vector<std::string>& nomes,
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

comum::Limitador::Regra RegraDe(Protecao qual) {
  using std::chrono::milliseconds;
  switch (qual) {
    case Protecao::Bloqueio:
      // A transaction the kernel refused is tried again soon: the machine may be in the clear.
      return {.Vezes = ReposicoesPermitidas, .Janela = JanelaDeReposicoes, .PausaInicial = milliseconds(1000),
              .PausaMaxima = milliseconds(5000)};
    case Protecao::DNS:
      // A service that has just taken its bus name may not be ready for us yet: short pauses first.
      return {.Vezes = ReescritasPermitidas, .Janela = JanelaDeReescritas, .PausaInicial = milliseconds(250),
              .PausaMaxima = PausaMaxima};
    case Protecao::Escape:
    case Protecao::Enlace:
      break;
  }
  return {.Vezes = SIZE_MAX, .Janela = milliseconds(0), .PausaInicial = milliseconds(1000), .PausaMaxima = PausaMaxima};
}

Vigilancia::Vigilancia(Servico& servico, std::uint64_t geracao, std::string servidor,
                       std::unique_ptr<vigia::Fonte> fonte, const tunel::Tunel& conexao)
    : servico_(servico), geracao_(geracao), servidor_(std::move(servidor)), fonte_(std::move(fonte)) {
  for (const auto& passo : conexao.Passos()) {
    cuidados_.push_back({passo->Qual(), passo->OQueVigiar(), Limitador(RegraDe(passo->Qual()))});
  }
}

vigia::Opcoes Vigilancia::OpcoesPara(const tunel::Vigiado& vigiado) {
  vigia::Opcoes o;
  o.Rede = vigiado.Rede || !vigiado.Enlaces.empty();
  o.Arquivos = vigiado.Arquivos;
  o.NomesNoBarramento = vigiado.NomesNoBarramento;
  if (vigiado.Tabela) o.Tabela = vigia::TabelaNft{NFPROTO_INET, bloqueio::Tabela};
  o.Intervalo = IntervaloDoSilencio;
  return o;
}

void Vigilancia::Rodar() {
  for (const auto& aviso : fonte_->Avisos()) comum::registrar("vigia: {}", aviso);
  // The bring-up left its reference listing of the table right after its own transaction; an
  // edit made between then and the moment the watcher began to follow the table is news to
  // nobody, so the table is compared once at the start.
  for (auto& c : cuidados_) c.pendente = c.qual == Protecao::Bloqueio;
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

bool Vigilancia::aoVigiar(const vigia::Ocorrencias& o) {
  for (const auto& aviso : o.Avisos) comum::registrar("vigia: {}", aviso);
  for (auto& c : cuidados_) c.pendente = c.pendente || concerne(c, o);
  const auto agora = servico_.maquina.agora();
  // The firewall's limit is the one that holds a repair back without trying: only news and
  // the end of a pause make the others worth a turn.
  const bool algumPendente = std::any_of(cuidados_.begin(), cuidados_.end(), [&](Cuidado& c) {
    return c.pendente && (c.qual != Protecao::Bloqueio || c.limite.Pode(agora) || !c.avisou);
  });
  if (algumPendente) {
    Fila::Bilhete vez;
    tunel::Tunel* t = tomarAVez(vez);
    if (t == nullptr) return false;
    // In the list's order: the firewall first, as every moment without it is a moment the
    // machine is in the clear.
    for (auto& c : cuidados_) {
      if (!c.pendente) continue;
      switch (c.qual) {
        case Protecao::Bloqueio:
          if (!manterTabela(*t, c, o, agora)) return false;
          break;
        case Protecao::Escape:
          manterEscape(*t, c, agora);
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

void Vigilancia::agendar(Limitador::Instante agora) {
  std::optional<Limitador::Instante> primeira;
  for (auto& c : cuidados_) {
    if (!c.pendente) continue;
    const auto quando = c.limite.Proxima(agora).value_or(agora);
    if (!primeira || quando < *primeira) primeira = quando;
  }
  if (primeira) fonte_->Despertar(*primeira);
}

bool Vigilancia::manterTabela(tunel::Tunel& t, Cuidado& c, const vigia::Ocorrencias& o, Limitador::Instante agora) {
  if (!c.limite.JanelaLivre(agora)) {
    // Not even looked at until the window has room: a program flushing in a loop costs us one
    // wake-up per flush and nothing more. The watch wakes when the window has room.
    if (!c.avisou) {
      c.avisou = true;
      comum::registrar("o bloqueio de tráfego foi desfeito por outro programa {} vezes em {} s; espero antes de "
                       "pô-lo de volta (as rotas e o DNS continuam como estão)",
                       c.limite.Contadas(), JanelaDeReposicoes.count());
    }
    return true;
  }
  if (c.limite.Contadas() == 0) c.avisou = false;
  if (!c.limite.Pode(agora)) return true;  // a refused transaction's pause
  auto r = t.Reafirmar(Protecao::Bloqueio, {});
  if (!r) {
    c.limite.Adiar(agora);
    comum::registrar("o bloqueio de tráfego foi mexido e não consegui pô-lo de volta: {}", r.error().Texto());
    return aindaEhMinha();
  }
  c.pendente = false;
  if (*r == tunel::Reafirmacao::Nosso) return true;
  c.limite.Feito(agora);
  std::string oQue;
  for (const auto& m : o.MudancasNaTabela) oQue += (oQue.empty() ? "" : ", ") + m;
  if (oQue.empty()) oQue = "a tabela não estava como a deixei";
  std::string quem;
  for (const auto& q : o.QuemMudouATabela) quem += (quem.empty() ? " por " : ", ") + comum::citar(q);
  comum::registrar("outro programa mexeu no bloqueio de tráfego ({}{}); pus a tabela inteira de volta", oQue, quem);
  return true;
}

bool Vigilancia::manterInterface(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora) {
  if (!religando_) {
    c.pendente = false;
    if (t.Presente(Protecao::Enlace).value_or(true)) return true;
    if (!servico_.trocar({.movimento = Movimento::Cair, .servidor = servidor_, .seAinda = geracao_}).moveu) return false;
    comum::registrar("o túnel caiu (a interface {} sumiu); o bloqueio continua e vou subi-lo de novo", tunel::Interface);
    religando_ = true;
    c.pendente = true;
    c.tentativas = 0;
    c.limite.Adiar(agora);  // the first attempt after the first pause
    return true;
  }
  if (!c.limite.Pode(agora)) return true;
  ++c.tentativas;
  tunel::Momento m;
  m.LerChave = [this]() -> comum::Resultado<comum::Segredo> {
    auto chave = lerChavePrivada(servico_.caminhos);
    if (!chave) return comum::Falha(comum::Erro::Envolver("ler a chave", chave.error()));
    return chave;
  };
  auto r = t.Reafirmar(Protecao::Enlace, m);
  if (!r) {
    c.limite.Adiar(agora);
    comum::registrar("tentativa {} de subir o túnel de novo falhou: {}; próxima em {} s", c.tentativas,
                     r.error().Texto(), std::chrono::duration_cast<std::chrono::seconds>(c.limite.Pausa()).count());
    return true;
  }
  if (!servico_.trocar({.movimento = Movimento::Religar, .servidor = servidor_, .seAinda = geracao_}).moveu) {
    return false;
  }
  religando_ = false;
  c.pendente = false;
  c.limite.Feito(agora);
  silencio_.Recomecar();
  enviadoPelaInterface_.reset();
  comum::registrar("túnel de pé de novo na tentativa {}; conectado", c.tentativas);
  return true;
}

void Vigilancia::manterEscape(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora) {
  if (!c.limite.Pode(agora)) return;
  c.pendente = false;
  const tunel::Config& conexao = *t.Aplicado();
  if (!conexao.IPDoEndpoint) return;
  const comum::Endereco& servidor = *conexao.IPDoEndpoint;
  auto rotas = servico_.maquina.rotas(familiaDe(servidor));
  if (!rotas) {
    comum::registrar("não consegui ler as rotas: {}", rotas.error().Texto());
    return;
  }
  std::vector<std::string> nomes;
  for (const auto& r : *rotas) nomes.push_back(servico_.maquina.nomeDaInterface(r.Saida));
  // No way home right now: wait for one; the escape route went with the old one, if at all.
  auto casa = escolherRotaDeCasa(*rotas, nomes, conexao);
  if (!casa) {
    if (ultimaRota_) comum::registrar("sem rota padrão fora do túnel; espero a rede voltar");
    ultimaRota_.reset();
    return;
  }
  ultimaRota_ = casa;
  for (std::size_t i = 0; i < rotas->size(); ++i) {
    const auto& r = (*rotas)[i];
    if (r.Prefixo == static_cast<unsigned>(servidor.Bits()) && r.Destino == servidor.texto &&
        r.Gateway == casa->Gateway && nomes[i] == casa->Dev && t.Gateway() == casa->Gateway &&
        t.SaidaDev() == casa->Dev) {
      return;  // already where it should be
    }
  }
  tunel::Momento m;
  m.Casa = casa;
  if (auto ok = t.Reafirmar(Protecao::Escape, m); !ok) {
    c.pendente = true;
    c.limite.Adiar(agora);
    comum::registrar("a rede mudou, mas não consegui mudar a rota de escape: {}", ok.error().Texto());
    return;
  }
  c.limite.Feito(agora);
  comum::registrar("a rede mudou: a rota para o servidor agora sai por {} via {}", casa->Dev, casa->Gateway);
}

void Vigilancia::manterDns(tunel::Tunel& t, Cuidado& c, bool servicoReiniciou, Limitador::Instante agora) {
  if (agora < c.limite.Proxima(agora).value_or(agora) && c.limite.JanelaLivre(agora)) return;  // a failure's pause
  tunel::Momento m;
  m.Reescrever = c.limite.JanelaLivre(agora);
  auto r = t.Reafirmar(Protecao::DNS, m);
  if (!r) {
    c.limite.Adiar(agora);
    // Right after a restart the service may not be ready: the first quick tries stay quiet.
    if (!servicoReiniciou || c.limite.Pausa() >= std::chrono::seconds(2)) comum::registrar("{}", r.error().Texto());
    return;
  }
  c.pendente = false;
  if (*r != tunel::Reafirmacao::Link) avisouLink_ = false;
  switch (*r) {
    case tunel::Reafirmacao::Nosso:
      desistiuDoDns_ = false;
      break;
    case tunel::Reafirmacao::Reescrito:
      c.limite.Feito(agora);
      if (desistiuDoDns_) {
        desistiuDoDns_ = false;
        comum::registrar("o {} ficou {} s sem disputa; voltei a pôr o DNS do túnel nele", servico_.caminhos.ResolvConf,
                         JanelaDeReescritas.count());
      }
      comum::registrar("{}", t.DNS() != nullptr ? t.DNS()->Reposto(tunel::Interface) : std::string());
      break;
    case tunel::Reafirmacao::Adotado:
      // Tried again once the window has room: the other program may have gone quiet with its
      // own file in place.
      c.pendente = true;
      if (!desistiuDoDns_) {
        desistiuDoDns_ = true;
        comum::registrar("o {} foi reescrito por outro programa mais de {} vezes em {} s; paro de disputá-lo "
                         "até a janela passar (o bloqueio continua mandando o DNS só pelo túnel)",
                         servico_.caminhos.ResolvConf, ReescritasPermitidas, JanelaDeReescritas.count());
      }
      break;
    case tunel::Reafirmacao::Link:
      if (!avisouLink_) {
        avisouLink_ = true;
        comum::registrar("o {} virou um link de outro gerenciador de DNS; não vou disputá-lo, e ao desconectar "
                         "ele fica como está",
                         servico_.caminhos.ResolvConf);
      }
      break;
  }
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
  if (!vigilancia) return;
  vigilancia->Parar();
  vigilancia.reset();
}

}  // namespace tangerinad
