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
  auto rota = tunel::RotaDeCasa(tunel::ExecutorReal);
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

  protocolo::Conexao params;
  if (pedido.Conexao) {
    // Checked before it is stored or used: nothing of a refused request reaches the disk or a
    // command.
    if (auto ok = validarConexao(*pedido.Conexao); !ok) {
      return falhar("parâmetros da conexão recusados: " + ok.error().Texto());
    }
    params = *pedido.Conexao;
    if (auto ok = gravarConexao(caminhos, params); !ok) {
      comum::registrar("não consegui guardar a conexão para a próxima vez: {}", ok.error().Texto());
    }
  } else {
    auto guardada = lerConexao(caminhos);
    if (!guardada) return falhar(guardada.error().Texto());
    // The file may have been written by an older version or by hand: same rules as a request.
    if (auto ok = validarConexao(*guardada); !ok) {
      return falhar(fmt::format("a configuração guardada foi recusada ({}); rode `tangerina conectar` para regravá-la",
                                ok.error().Texto()));
    }
    params = std::move(*guardada);
  }

  auto chave = comum::LerArquivo(caminhos.Chave());
  if (!chave) return falhar("este computador ainda não tem chave; entre na sua conta de novo");

  auto ip = resolverEndpoint(params.Endpoint);
  if (!pedido.Conexao) ip = servidorGuardadoNoBloqueio(params.Endpoint, std::move(ip));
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
  tunel::Tunel t = novoTunel();
  tunel::Config cfg;
  cfg.ChavePrivada = std::string(comum::Aparar(*chave));
  apagarSegredo(*chave);
  cfg.ChavePublicaServidor = params.ChavePublicaServidor;
  cfg.Endpoint = params.Endpoint;
  cfg.EnderecoInterno = params.EnderecoInterno;
  cfg.Resolvedor = params.Resolvedor;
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
    e->Trocar(protocolo::Situacao::Conectado, params.Servidor);
    marcarVontade(caminhos, true);
    r.Ok = true;
    r.Situacao = protocolo::Texto(protocolo::Situacao::Conectado);
    r.Servidor = params.Servidor;
  }
  // Still holding the turn: the watch starts before any later operation can run.
  iniciarVigilancia(minhaGeracao, params.Servidor);
  return r;
}

}  // namespace tangerinad
