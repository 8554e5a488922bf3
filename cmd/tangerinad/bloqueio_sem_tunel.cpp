// The blocked policy while there is no tunnel: when the machine is to be blocked, how the policy
// is made (the service our client must still reach, and the one lookup of its name), putting it
// in place, and the early-boot rules that put the same policy in place before any network.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "comum/arquivos.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"
#include "tarefas.hpp"
#include "vigia_do_bloqueio.hpp"

namespace tangerinad {

namespace {

std::string listar(const std::vector<comum::Endereco>& enderecos) {
  std::string texto;
  for (const auto& e : enderecos) texto += (texto.empty() ? "" : ", ") + e.texto;
  return texto.empty() ? "nenhum" : texto;
}

}  // namespace

ajustes::Ajustes Servico::ajustesAgora() { return *ajustes_.Travar(); }

ajustes::EnderecoDaApi Servico::apiLiberada() { return ajustes_.Travar()->Api; }

std::optional<bloqueio::Bloqueado> Servico::bloqueioSemTunel() { return estado.Travar()->bloqueioSemTunel; }

bool Servico::querBloqueio(bool comVontade) {
  const ajustes::Ajustes a = ajustesAgora();
  if (a.BloqueioSempre || (a.ConectarAoIniciar && conectandoAoIniciar_)) return true;
  struct stat st {};
  return comVontade && ::stat(caminhos.Vontade().c_str(), &st) == 0;
}

bloqueio::Bloqueado Servico::montarBloqueio() {
  const ajustes::EnderecoDaApi api = apiLiberada();
  bloqueio::Bloqueado b;
  b.portaDoServico = api.Porta;
  // Also the server's name is looked up this way, when a connection is raised while blocked.
  if (maquina.resolvedoresDaRede) b.resolvedores = maquina.resolvedoresDaRede(caminhos);
  if (auto literal = api.Literal()) {
    b.servico = {*literal};
  } else {
    b.servico = *ultimosEnderecos_.Travar();
  }
  // Programs run outside the tunnel keep their network while blocked.
  b.exclusao = bloqueio::ExclusaoNaMaquina();
  return b;
}

comum::Resultado<comum::Endereco> Servico::servidorPelaConsultaMarcada(const comum::Endpoint& endpoint,
                                                                      comum::Resultado<comum::Endereco> resolvido) {
  // Only while our table is up: without it the system's own lookup had the network.
  if (resolvido || !maquina.consultar || !bloqueio::Ativo(maquina.nft).value_or(false)) return resolvido;
  const std::vector<comum::Endereco> resolvedores = montarBloqueio().resolvedores;
  if (resolvedores.empty()) return resolvido;
  auto achados = maquina.consultar(endpoint.host, resolvedores, bloqueio::MarcaDaConsulta);
  if (!achados || achados->empty()) return resolvido;
  // IPv4 first, as the system's lookup is taken.
  const auto escolhido = std::find_if(achados->begin(), achados->end(), [](const comum::Endereco& e) { return !e.V6(); });
  const comum::Endereco endereco = escolhido != achados->end() ? *escolhido : achados->front();
  comum::registrar("o nome do servidor foi consultado com a rede bloqueada: {}", endereco.texto);
  return endereco;
}

bool Servico::consultarServico(bloqueio::Bloqueado& b) {
  const ajustes::EnderecoDaApi api = apiLiberada();
  if (api.Literal()) return true;
  if (b.resolvedores.empty()) {
    comum::registrar("bloqueio sem túnel: a rede não tem servidor de DNS por onde consultar {}", api.Host);
    return false;
  }
  if (!maquina.consultar) return false;
  auto achados = maquina.consultar(api.Host, b.resolvedores, bloqueio::MarcaDaConsulta);
  if (!achados) {
    comum::registrar("bloqueio sem túnel: {}", achados.error().Texto());
    return false;
  }
  // The policy's text is compared whole, so the order must not depend on the answer's.
  std::sort(achados->begin(), achados->end(),
            [](const comum::Endereco& a, const comum::Endereco& c) { return a.texto < c.texto; });
  b.servico = *achados;
  *ultimosEnderecos_.Travar() = *achados;
  return true;
}

comum::Resultado<void> Servico::aplicarBloqueio(const bloqueio::Bloqueado& b) {
  if (auto ok = guardiao.Por(b); !ok) return ok;
  {
    auto e = estado.Travar();
    e->bloqueioSemTunel = b;
    eventos.Mudou(*e);
  }
  atualizarArquivoDeBoot();
  return {};
}

bool Servico::bloquearSemTunel(Fila::Bilhete& vez, std::uint64_t geracao, bool vigiar) {
  vez.Esperar();
  bloqueio::Bloqueado b = montarBloqueio();
  if (auto ok = aplicarBloqueio(b); !ok) {
    comum::registrar("não consegui pôr o bloqueio de tráfego sem túnel: {}", ok.error().Texto());
    return false;
  }
  comum::registrar("rede bloqueada sem túnel: só a rede local e o serviço ({}) passam", apiLiberada().Url);
  if (!vigiar) return true;
  // The service's addresses may have moved since the last lookup, which the policy just put in
  // place lets out; the watch tries again when it fails.
  const bool consultou = renovarBloqueio();
  vigiarBloqueio(geracao, !consultou);
  return true;
}

bool Servico::renovarBloqueio() {
  bloqueio::Bloqueado b = montarBloqueio();
  const bool consultou = consultarServico(b);
  const auto atual = bloqueioSemTunel();
  if (atual && *atual == b) return consultou;
  if (auto ok = aplicarBloqueio(b); !ok) {
    comum::registrar("não consegui refazer o bloqueio de tráfego sem túnel: {}", ok.error().Texto());
    return consultou;
  }
  comum::registrar("bloqueio sem túnel refeito: serviço em {}, consulta por {}", listar(b.servico),
                   listar(b.resolvedores));
  return consultou;
}

void Servico::liberarBloqueio(Fila::Bilhete& vez) {
  vez.Esperar();
  operacoes.Travar()->PararVigilancia();
  {
    auto e = estado.Travar();
    e->bloqueioSemTunel.reset();
    eventos.Mudou(*e);
  }
  retirarBloqueio("a máquina volta a usar a rede sem o túnel");
}

void Servico::retirarBloqueio(std::string_view eAgora) {
  // Already gone (another program's flush): nothing to remove, and nothing to put back either.
  if (!bloqueio::Ativo(maquina.nft).value_or(true)) {
    guardiao.Largar();
    return;
  }
  if (auto ok = guardiao.Por(bloqueio::Livre{}); !ok) {
    comum::registrar("não consegui tirar o bloqueio de tráfego: {}", ok.error().Texto());
    return;
  }
  comum::registrar("bloqueio de tráfego retirado: {}", eAgora);
}

void Servico::atualizarArquivoDeBoot() {
  const std::string arquivo = caminhos.BloqueioNoBoot();
  if (!ajustesAgora().BloqueioNoBoot()) {
    if (auto ok = comum::RemoverSeExistir(arquivo); !ok) {
      comum::registrar("não consegui remover {}: {}", arquivo, ok.error().Texto());
    }
    return;
  }
  // The policy in place, or the one that would be: the boot blocks exactly as the daemon does.
  const bloqueio::Bloqueado b = bloqueioSemTunel().value_or(montarBloqueio());
  const std::string conteudo = bloqueio::ArquivoDeBoot(b);
  if (auto atual = comum::LerArquivo(arquivo); atual && *atual == conteudo) return;
  // On a machine that never connected the directory is not there yet (the key and the stored
  // connection make it on the first connection), and the settings may ask for the block first.
  if (auto ok = comum::CriarDiretorio(caminhos.Configuracao, 0700); !ok) {
    comum::registrar("não consegui escrever as regras do bloqueio no boot em {}: {}", arquivo, ok.error().Texto());
    return;
  }
  if (auto ok = comum::SubstituirArquivo(arquivo, conteudo, 0600); !ok) {
    comum::registrar("não consegui escrever as regras do bloqueio no boot em {}: {}", arquivo, ok.error().Texto());
  }
}

void Servico::vigiarBloqueio(std::uint64_t geracao, bool consultaPendente) {
  auto fonte = maquina.abrirVigia ? maquina.abrirVigia(VigiaDoBloqueio::Opcoes())
                                  : comum::Resultado<std::unique_ptr<vigia::Fonte>>(comum::Falhar("sem vigia"));
  if (!fonte) {
    comum::registrar("não vou vigiar o bloqueio sem túnel: {}", fonte.error().Texto());
    return;
  }
  auto nova = std::make_shared<VigiaDoBloqueio>(*this, geracao, std::move(*fonte), consultaPendente);
  {
    auto o = operacoes.Travar();
    if (o->geracao != geracao) return;
    if (o->vigiaDoBloqueio) o->vigiaDoBloqueio->Parar();
    o->vigiaDoBloqueio = nova;
  }
  if (auto ok = iniciarTarefa([nova] { nova->Rodar(); }); !ok) {
    comum::registrar("não vou vigiar o bloqueio sem túnel: {}", ok.error().Texto());
    auto o = operacoes.Travar();
    if (o->vigiaDoBloqueio == nova) o->vigiaDoBloqueio.reset();
  }
}

}  // namespace tangerinad
