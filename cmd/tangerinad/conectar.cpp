// The "conectar" command: from the parameters to a running tunnel, and the handle over the
// tunnel that every operation on the machine uses.

#include <utility>

#include "conexao_guardada.hpp"
#include "parametros.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"

namespace tangerinad {

using protocolo::Resposta;

namespace {

Resposta resposta() {
  Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  return r;
}

// The steps of a bring-up before the machine is touched. Each fails with the text the user gets.

// The request's parameters, or the stored ones, read into typed values; the request's are stored
// for next time. Checked before they are stored or used: nothing of a refused request reaches
// the disk or a command.
comum::Resultado<ConexaoValidada> parametros(const protocolo::Pedido& pedido, const comum::Caminhos& caminhos) {
  // A malformed endpoint has its own answer, the same for a request and a stored file.
  const auto recusar = [](const comum::Erro& erro, std::string texto) {
    return comum::Falhar(comum::eh(erro, comum::ErrFormatoDoEndpoint) ? erro.Texto() : std::move(texto));
  };
  if (pedido.Conexao) {
    auto validada = validarConexao(*pedido.Conexao);
    if (!validada) return recusar(validada.error(), "parâmetros da conexão recusados: " + validada.error().Texto());
    if (auto ok = gravarConexao(caminhos, validada->recebida); !ok) {
      comum::registrar("não consegui guardar a conexão para a próxima vez: {}", ok.error().Texto());
    }
    return validada;
  }
  auto guardada = lerConexao(caminhos);
  if (!guardada) return comum::Falha(guardada.error());
  // The file may have been written by an older version or by hand: same rules as a request.
  auto validada = validarConexao(*guardada);
  if (!validada) {
    return recusar(validada.error(),
                   fmt::format("a configuração guardada foi recusada ({}); rode `tangerina conectar` para regravá-la",
                               validada.error().Texto()));
  }
  return validada;
}

// This computer's private key, trimmed.
comum::Resultado<comum::Segredo> chave(const comum::Caminhos& caminhos) {
  auto lida = lerChavePrivada(caminhos);
  if (!lida) return comum::Falhar("este computador ainda não tem chave; entre na sua conta de novo");
  return lida;
}

// The server's address. A connection raised again from the stored parameters, or asked for
// again while the one to the same server is still held "com problema", may find our firewall
// still up, which lets no lookup out: the address the table was made for serves then.
comum::Resultado<comum::Endereco> endereco(const ConexaoValidada& params, bool doPedido, const bloqueio::Nft& nft,
                                          const tunel::Config* mantida) {
  auto ip = resolverEndpoint(params.endpoint);
  const bool mesmoServidor = !doPedido || (mantida != nullptr && mantida->Endpoint == params.endpoint);
  if (mesmoServidor) ip = servidorGuardadoNoBloqueio(nft, params.endpoint, std::move(ip));
  return ip;
}

tunel::Config configuracao(const ConexaoValidada& params, comum::Segredo chavePrivada, comum::Endereco ip) {
  tunel::Config cfg;
  cfg.ChavePrivada = std::move(chavePrivada);
  cfg.ChavePublicaServidor = params.recebida.ChavePublicaServidor;
  cfg.Endpoint = params.endpoint;
  cfg.EnderecoInterno = params.enderecoInterno;
  cfg.Resolvedor = params.resolvedor;
  cfg.IPDoEndpoint = std::move(ip);
  return cfg;
}

}  // namespace

tunel::Tunel Servico::novoTunel() {
  return novoTunel(comum::Familia::IPv4);
}

tunel::Tunel Servico::novoTunel(comum::Familia familia) {
  const comum::Executor exec = maquina.Executor();
  auto rota = tunel::RotaDeCasa(exec, familia);
  if (!rota) comum::registrar("rota de casa: {}", rota.error().Texto());
  tunel::Meios meios{exec, maquina.nft, [this] { return maquina.modoDNS(caminhos); }, maquina.existeEnlace,
                     [this](const bloqueio::Politica& p) { return guardiao.Por(p); }};
  return rota ? tunel::Novo(rota->Gateway, rota->Dev, caminhos, std::move(meios))
              : tunel::Novo("", "", caminhos, std::move(meios));
}

Resposta Servico::conectar(const protocolo::Pedido& pedido) {
  Trocada aberta = trocar({.movimento = Movimento::Conectar, .abre = true});
  if (!aberta.moveu) {
    Resposta r = resposta();
    r.Ok = true;
    r.Situacao = protocolo::Texto(aberta.situacao);
    r.Servidor = aberta.servidor;
    r.Detalhe = "já estava conectado";
    return r;
  }
  const std::uint64_t minhaGeracao = aberta.geracao;
  Fila::Bilhete& vez = aberta.vez;
  // A tear-down accepted before this request finishes first; "status" answers meanwhile.
  vez.Esperar();

  // Ends the attempt in "desligado", unless a "desconectar" came in meanwhile and owns the
  // situation. A connection still held "com problema" lost its watch to this attempt: it goes
  // too, or its firewall and dead interface would hold the machine while status says
  // "desligado".
  // Blocked whenever not connected, a failure leaves the blocked policy in place of whatever
  // held the machine.
  const bool bloquear = querBloqueio(false);
  const auto falhar = [&](const comum::Erro& erro) {
    if (const tunel::Tunel* atual = tunelDaVez(vez); atual != nullptr && atual->Aplicado()) {
      (void)tomarTunel(vez).Descer(bloquear ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
    }
    if (bloquear) (void)bloquearSemTunel(vez, minhaGeracao);
    trocar({.movimento = Movimento::Desistir, .seAinda = minhaGeracao});
    Resposta r = resposta();
    r.Erro = erro.Texto();
    return r;
  };

  auto params = parametros(pedido, caminhos);
  if (!params) return falhar(params.error());
  auto chavePrivada = chave(caminhos);
  if (!chavePrivada) return falhar(chavePrivada.error());
  const tunel::Tunel* mantido = tunelDaVez(vez);
  auto ip = endereco(*params, pedido.Conexao.has_value(), maquina.nft,
                     mantido != nullptr && mantido->Aplicado() ? &*mantido->Aplicado() : nullptr);
  if (!ip) ip = servidorPelaConsultaMarcada(params->endpoint, std::move(ip));
  if (!ip) return falhar(ip.error());
  auto [t, subiu] = subir(vez, configuracao(*params, std::move(*chavePrivada), std::move(*ip)), bloquear);
  if (!subiu && bloquear) (void)bloquearSemTunel(vez, minhaGeracao);
  return confirmar(vez, minhaGeracao, std::move(t), subiu, params->recebida.Servidor);
}

std::pair<tunel::Tunel, comum::Resultado<void>> Servico::subir(Fila::Bilhete& vez, tunel::Config cfg, bool manterBloqueio) {
  // A connection still held while "com problema" (a silent server, a tunnel being raised again)
  // goes first, its firewall kept until the new one replaces it: a bring-up over its interface
  // would fail and give the machine back in the clear.
  if (tunel::Tunel* atual = tunelDaVez(vez); atual != nullptr && atual->Aplicado()) {
    (void)tomarTunel(vez).Descer(tunel::ManterBloqueio::Sim);
  }
  // The escape route goes through the home route of the server's family.
  tunel::Tunel t = novoTunel(cfg.IPDoEndpoint ? cfg.IPDoEndpoint->familia : comum::Familia::IPv4);
  auto subiu = t.Subir(std::move(cfg), manterBloqueio ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
  return {std::move(t), std::move(subiu)};
}

Resposta Servico::confirmar(Fila::Bilhete& vez, std::uint64_t minhaGeracao, tunel::Tunel t,
                            const comum::Resultado<void>& subiu, const std::string& nomeDoServidor) {
  Resposta r = resposta();
  if (!subiu) {
    trocar({.movimento = Movimento::FalharAoSubir, .seAinda = minhaGeracao});
    r.Erro = subiu.error().Texto();
    r.Situacao = protocolo::Texto(protocolo::Situacao::ComProblema);
    return r;
  }
  // Kept so that the tear-down removes the escape route this handle added.
  guardarTunel(vez, std::move(t));
  const Trocada feita = trocar({.movimento = Movimento::Subir,
                                .servidor = nomeDoServidor,
                                .seAinda = minhaGeracao,
                                .vontade = true,
                                .vigiar = tunelDaVez(vez)});
  if (!feita.moveu) {
    // A "desconectar" arrived while the tunnel was coming up and runs next; telling the user
    // "connected" now would be false a moment later. The wish to be connected is not recorded.
    r.Erro = "a conexão foi desfeita por um pedido para desconectar que chegou enquanto ela subia";
    r.Situacao = protocolo::Texto(feita.situacao);
    r.Servidor = feita.servidor;
    return r;
  }
  r.Ok = true;
  r.Situacao = protocolo::Texto(protocolo::Situacao::Conectado);
  r.Servidor = nomeDoServidor;
  r.Detalhe = feita.avisoDaVontade;
  return r;
}

}  // namespace tangerinad
