#include "servico.hpp"

#include <unistd.h>

#include <exception>

#include "comum/registro.hpp"

namespace tangerinad {

using protocolo::Resposta;

void Estado::Trocar(const protocolo::Situacao& nova, const std::string& nomeDoServidor) {
  situacao = nova;
  if (nova != protocolo::SituacaoDesligando) servidor = nomeDoServidor;
  desde = std::chrono::steady_clock::now();
}

tunel::Tunel Servico::tomarTunel(Fila::Bilhete& vez) {
  vez.Esperar();
  tunel::Tunel t = tunelAtual ? std::move(*tunelAtual) : novoTunel();
  tunelAtual.reset();
  return t;
}

void Servico::guardarTunel(Fila::Bilhete& vez, tunel::Tunel t) {
  vez.Esperar();
  tunelAtual = std::move(t);
}

Resposta Servico::despachar(const protocolo::Pedido& pedido) {
  const std::string& c = pedido.Comando;
  if (c == protocolo::ComandoChave) return chavePublica();
  if (c == protocolo::ComandoStatus) return status();
  if (c == protocolo::ComandoConectar) return conectar(pedido);
  if (c == protocolo::ComandoDesconectar) return desconectar();
  if (c == protocolo::ComandoDiagnostico) return diagnostico();
  Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = fmt::format("não conheço o comando {}", comum::citar(c));
  return r;
}

void Servico::atender(int descritor) {
  protocolo::ConexaoUnix conexao(descritor);
  conexao.DefinirPrazo(std::chrono::steady_clock::now() + PrazoDeAtendimento);
  protocolo::LeitorBufferizado leitor(conexao, protocolo::TamanhoDoBuffer);

  auto pedido = protocolo::LerPedido(leitor);
  if (!pedido) {
    // Rejected requests are not logged: any local user can send them.
    Resposta r;
    r.Versao = protocolo::VersaoDoProtocolo;
    r.Erro = pedido.error().Texto();
    (void)protocolo::Escrever(conexao, r);
    return;  // the connection closes with `conexao`
  }
  comum::registrar("comando {}", comum::citar(pedido->Comando));
  // The client may be gone or the deadline passed; there is no one left to tell.
  (void)protocolo::Escrever(conexao, despachar(*pedido));
}

}  // namespace tangerinad
