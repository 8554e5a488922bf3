#include "cliente.hpp"

namespace tangerina {

namespace {

// After a "desconectar", the block that always-on blocking keeps is the settings', not the wish's.
constexpr std::string_view aindaBloqueado =
    "Você está desconectado, mas a rede continua bloqueada: BloqueioSempre=sim em /etc/tangerinad.conf.\nPara "
    "liberar, mude para BloqueioSempre=nao e rode systemctl reload tangerinad.\n";

}  // namespace

comum::Resultado<void> desconectar() {
  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Status);
  auto atual = pedir(pedido);
  if (!atual) return comum::Falha(atual.error());
  // Blocked with no tunnel is not "already disconnected": the wish to be connected may be what
  // holds the block, and only the daemon's "desconectar" withdraws it.
  const bool bloqueado = atual->Bloqueado;
  if (protocolo::SituacaoDoTexto(atual->Situacao) == protocolo::Situacao::Desligado && !bloqueado) {
    if (modoJson) {
      saidaJson saida;
      saida.Situacao = atual->Situacao;
      return escreverJson(saida);
    }
    imprimir("Você já está desconectado.\n");
    return {};
  }

  pedido.Comando = protocolo::Texto(protocolo::Comando::Desconectar);
  auto resposta = pedir(pedido);
  if (!resposta) return comum::Falha(resposta.error());
  saidaJson saida;
  saida.Situacao = resposta->Situacao;
  if (bloqueado) {
    // Said only when it is so: a status that cannot be had now claims nothing.
    pedido.Comando = protocolo::Texto(protocolo::Comando::Status);
    auto depois = pedir(pedido);
    saida.Bloqueado = depois && depois->Bloqueado;
  }
  if (modoJson) return escreverJson(saida);
  imprimir(saida.Bloqueado ? aindaBloqueado : "Desconectado. Sua conexão voltou ao normal.\n");
  return {};
}

}  // namespace tangerina
