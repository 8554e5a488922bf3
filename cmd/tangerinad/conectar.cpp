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

}  // namespace

tunel::Tunel Servico::novoTunel() {
  return novoTunel(comum::Familia::IPv4);
}

tunel::Tunel Servico::novoTunel(comum::Familia familia) {
  auto rota = tunel::RotaDeCasa(tunel::ExecutorReal, familia);
  if (!rota) comum::registrar("rota de casa: {}", rota.error().Texto());
  return rota ? tunel::Novo(rota->Gateway, rota->Dev, caminhos) : tunel::Novo("", "", caminhos);
}

Resposta Servico::conectar(const protocolo::Pedido& pedido) {
  std::uint64_t minhaGeracao = 0;
  Fila::Bilhete vez;
  {
    auto e = estado.Travar();
    if (e->situacao == protocolo::Situacao::Conectado || e->situacao == protocolo::Situacao::Conectando) {
      Resposta r = resposta();
      r.Ok = true;
      r.Situacao = protocolo::Texto(e->situacao);
      r.Servidor = e->servidor;
      r.Detalhe = "já estava conectado";
      return r;
    }
    e->Trocar(protocolo::Situacao::Conectando, "");
    minhaGeracao = ++e->geracao;
    // A connection that died and is being raised again by its watch gives way to this one.
    e->PararVigilancia();
    vez = fila.Senha();
  }
  // A tear-down accepted before this request finishes first; "status" answers meanwhile.
  vez.Esperar();

  // Ends the attempt in `nova`, unless a "desconectar" came in meanwhile and owns the situation.
  const auto terminar = [&](protocolo::Situacao nova, const std::string& nomeDoServidor) {
    auto e = estado.Travar();
    if (e->geracao == minhaGeracao) e->Trocar(nova, nomeDoServidor);
  };
  const auto falhar = [&](const std::string& erro) {
    terminar(protocolo::Situacao::Desligado, "");
    Resposta r = resposta();
    r.Erro = erro;
    return r;
  };

  std::optional<ConexaoValidada> params;
  if (pedido.Conexao) {
    // Checked before it is stored or used: nothing of a refused request reaches the disk or a
    // command.
    auto validada = validarConexao(*pedido.Conexao);
    if (!validada) {
      // A malformed endpoint has its own answer, the same for a request and a stored file.
      if (comum::eh(validada.error(), comum::ErrFormatoDoEndpoint)) return falhar(validada.error().Texto());
      return falhar("parâmetros da conexão recusados: " + validada.error().Texto());
    }
    params = std::move(*validada);
    if (auto ok = gravarConexao(caminhos, params->recebida); !ok) {
      comum::registrar("não consegui guardar a conexão para a próxima vez: {}", ok.error().Texto());
    }
  } else {
    auto guardada = lerConexao(caminhos);
    if (!guardada) return falhar(guardada.error().Texto());
    // The file may have been written by an older version or by hand: same rules as a request.
    auto validada = validarConexao(*guardada);
    if (!validada) {
      if (comum::eh(validada.error(), comum::ErrFormatoDoEndpoint)) return falhar(validada.error().Texto());
      return falhar(fmt::format("a configuração guardada foi recusada ({}); rode `tangerina conectar` para regravá-la",
                                validada.error().Texto()));
    }
    params = std::move(*validada);
  }

  auto chave = comum::LerArquivo(caminhos.Chave());
  if (!chave) return falhar("este computador ainda não tem chave; entre na sua conta de novo");

  auto ip = resolverEndpoint(params->endpoint);
  if (!pedido.Conexao) ip = servidorGuardadoNoBloqueio(params->endpoint, std::move(ip));
  if (!ip) {
    apagarSegredo(*chave);
    return falhar(ip.error().Texto());
  }

  // A connection still held while "com problema" (a silent server, a tunnel being raised again)
  // goes first, its firewall kept until the new one replaces it: a bring-up over its interface
  // would fail and give the machine back in the clear.
  if (tunel::Tunel* atual = tunelDaVez(vez); atual != nullptr && atual->Aplicado()) {
    (void)tomarTunel(vez).Descer(tunel::ManterBloqueio::Sim);
  }
  // The escape route goes through the home route of the server's family.
  tunel::Tunel t = novoTunel(ip->familia);
  tunel::Config cfg;
  cfg.ChavePrivada = std::string(comum::Aparar(*chave));
  apagarSegredo(*chave);
  cfg.ChavePublicaServidor = params->recebida.ChavePublicaServidor;
  cfg.Endpoint = params->endpoint;
  cfg.EnderecoInterno = params->enderecoInterno;
  cfg.Resolvedor = params->resolvedor;
  cfg.IPDoEndpoint = std::move(*ip);
  auto subiu = t.Subir(std::move(cfg));

  Resposta r = resposta();
  {
    auto e = estado.Travar();
    if (!subiu) {
      if (e->geracao == minhaGeracao) e->Trocar(protocolo::Situacao::ComProblema, "");
      r.Erro = subiu.error().Texto();
      r.Situacao = protocolo::Texto(protocolo::Situacao::ComProblema);
      return r;
    }
    // Kept so that the tear-down removes the escape route this handle added.
    guardarTunel(vez, std::move(t));
    if (e->geracao != minhaGeracao) {
      // A "desconectar" arrived while the tunnel was coming up and runs next; telling the user
      // "connected" now would be false a moment later. The wish to be connected is not recorded.
      r.Erro = "a conexão foi desfeita por um pedido para desconectar que chegou enquanto ela subia";
      r.Situacao = protocolo::Texto(e->situacao);
      r.Servidor = e->servidor;
      return r;
    }
    e->Trocar(protocolo::Situacao::Conectado, params->recebida.Servidor);
    marcarVontade(caminhos, true);
    r.Ok = true;
    r.Situacao = protocolo::Texto(protocolo::Situacao::Conectado);
    r.Servidor = params->recebida.Servidor;
  }
  // Still holding the turn: the watch starts before any later operation can run.
  iniciarVigilancia(minhaGeracao, params->recebida.Servidor);
  return r;
}

}  // namespace tangerinad
