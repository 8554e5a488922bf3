#include "cliente.hpp"

namespace tangerina {

comum::Resultado<void> desconectar() {
  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Status);
  auto atual = pedir(pedido);
  if (!atual) return comum::Falha(atual.error());
  if (protocolo::SituacaoDoTexto(atual->Situacao) == protocolo::Situacao::Desligado) {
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
  if (modoJson) {
    saidaJson saida;
    saida.Situacao = resposta->Situacao;
    return escreverJson(saida);
  }
  imprimir("Desconectado. Sua conexão voltou ao normal.\n");
  return {};
}

}  // namespace tangerina
