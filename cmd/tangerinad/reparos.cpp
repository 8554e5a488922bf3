// What the watch does for each protection when news concern it: put our table back, raise the
// interface again, move the escape route, put DNS back. Every one works from the machine as it
// is now (the routes, the file, the interface), so a burst of events or a lost one leads to the
// same place; every one counts with the protection's limiter and never waits.

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include "comum/registro.hpp"
#include "conexao_guardada.hpp"
#include "endpoint_do_par.hpp"
#include "servico.hpp"
#include "vigilancia.hpp"

namespace tangerinad {

using tunel::Protecao;

namespace {

// The tunnel's own addresses, without their prefix lengths.
std::vector<std::string> enderecosDoTunel(const tunel::Config& c) {
  std::vector<std::string> r;
  for (const auto& e : c.EnderecoInterno) r.push_back(e.endereco.texto);
  return r;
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

comum::Resultado<Vigilancia::CasaLida> Vigilancia::lerCasa(int familia, const tunel::Config& conexao) {
  auto rotas = servico_.maquina.rotas(familia);
  if (!rotas) return comum::Falha(rotas.error());
  CasaLida lida;
  lida.rotas = std::move(*rotas);
  for (const auto& r : lida.rotas) lida.nomes.push_back(servico_.maquina.nomeDaInterface(r.Saida));
  lida.casa = escolherRotaDeCasa(lida.rotas, lida.nomes, conexao);
  return lida;
}

void Vigilancia::manterRotasDeCasa(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora) {
  c.pendente = false;
  const tunel::Config& conexao = *t.Aplicado();
  if (!conexao.IPDoEndpoint) return;
  // Each family's way home, read once for the escape route and for the exclusion's table.
  const comum::Resultado<CasaLida> lidas[] = {lerCasa(AF_INET, conexao), lerCasa(AF_INET6, conexao)};
  const auto& doServidor = lidas[conexao.IPDoEndpoint->V6() ? 1 : 0];
  bool apontou = false;
  if (!doServidor) {
    comum::registrar("não consegui ler as rotas: {}", doServidor.error().Texto());
  } else {
    apontou = manterEscape(t, c, agora, *doServidor);
  }
  // A family whose routes could not be read (IPv6 off, say) counts as one without a way home.
  std::array<std::optional<tunel::RotaCasa>, 2> casas;
  for (std::size_t i = 0; i < casas.size(); ++i) {
    if (lidas[i]) casas[i] = lidas[i]->casa;
  }
  manterExclusao(t, casas, apontou);
}

bool Vigilancia::manterEscape(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora, const CasaLida& lida) {
  const comum::Endereco& servidor = *t.Aplicado()->IPDoEndpoint;
  // No way home right now: wait for one; the escape route went with the old one, if at all.
  const auto& casa = lida.casa;
  if (!casa) {
    if (ultimaRota_) comum::registrar("sem rota padrão fora do túnel; espero a rede voltar");
    ultimaRota_.reset();
    return false;
  }
  ultimaRota_ = casa;
  for (std::size_t i = 0; i < lida.rotas.size(); ++i) {
    const auto& r = lida.rotas[i];
    if (r.Prefixo == static_cast<unsigned>(servidor.Bits()) && r.Destino == servidor.texto &&
        r.Gateway == casa->Gateway && lida.nomes[i] == casa->Dev && t.Gateway() == casa->Gateway &&
        t.SaidaDev() == casa->Dev) {
      return false;  // already where it should be
    }
  }
  tunel::Momento m;
  m.Casa = casa;
  if (auto ok = t.Reafirmar(Protecao::Escape, m); !ok) {
    c.pendente = true;
    c.limite.Adiar(agora);
    comum::registrar("a rede mudou, mas não consegui mudar a rota de escape: {}", ok.error().Texto());
    return false;
  }
  c.limite.Feito(agora);
  comum::registrar("a rede mudou: a rota para o servidor agora sai por {} via {}", casa->Dev, casa->Gateway);
  servico_.eventos.RedeMudou(casa->Dev, casa->Gateway);
  return true;
}

void Vigilancia::manterExclusao(tunel::Tunel& t, const std::array<std::optional<tunel::RotaCasa>, 2>& casas,
                                bool acabouDeApontar) {
  // Both families: the server's may stay where it was while home's other one moves. Another
  // program may also have deleted our rule (a network manager cleaning rules it did not make).
  if (casaDaExclusao_ == casas && !faltaRegraDaExclusao(casas)) return;
  casaDaExclusao_ = casas;
  // Moving the escape route pointed the exclusion's table at these same routes a moment ago.
  if (acabouDeApontar) return;
  tunel::Momento m;
  m.CasaDaExclusaoMudou = true;
  (void)t.Reafirmar(Protecao::Escape, m);
}

bool Vigilancia::faltaRegraDaExclusao(const std::array<std::optional<tunel::RotaCasa>, 2>& casas) {
  if (!servico_.maquina.regras || !bloqueio::ExclusaoNaMaquina()) return false;
  constexpr int familias[] = {AF_INET, AF_INET6};
  for (std::size_t i = 0; i < casas.size(); ++i) {
    // A family without a way home has no rule of ours on purpose.
    if (!casas[i]) continue;
    auto regras = servico_.maquina.regras(familias[i]);
    if (!regras) continue;  // unknown is not missing
    const bool achou = std::any_of(regras->begin(), regras->end(), [](const vigia::Regra& r) {
      return r.Prioridade == static_cast<std::uint32_t>(bloqueio::PrioridadeDaExclusao) &&
             r.Tabela == static_cast<std::uint32_t>(bloqueio::TabelaDaExclusao);
    });
    if (!achou) {
      comum::registrar("a regra de roteamento dos programas fora do túnel sumiu; pus de volta");
      return true;
    }
  }
  return false;
}

void Vigilancia::repararEndpointDoPar(tunel::Tunel& t) {
  // A change of network is when the tunnel's packets may have gone round through the tunnel
  // and WireGuard followed them there; with the escape route in place, that is all that keeps
  // a loop going.
  if (auto laco = RepararEndpointDoPar(servico_.maquina, *t.Aplicado()); !laco) {
    comum::registrar("{}", laco.error().Texto());
  } else if (*laco) {
    comum::registrar("o WireGuard mandava os pacotes do túnel para {}, um laço pelo próprio túnel; devolvi-os a {}",
                     (*laco)->Texto(), t.Aplicado()->IPDoEndpoint->ComPorta(t.Aplicado()->Endpoint.porta));
  }
}

void Vigilancia::manterDns(tunel::Tunel& t, Cuidado& c, bool servicoReiniciou, Limitador::Instante agora) {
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
      servico_.eventos.Reparou(Protecao::DNS, {});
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

}  // namespace tangerinad
