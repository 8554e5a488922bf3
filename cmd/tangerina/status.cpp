#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

// Why nothing gets out, and the way out: "desconectar" withdraws the wish to be connected, and
// says so when always-on blocking keeps the block until the settings change.
constexpr std::string_view linhaDoBloqueio =
    "Bloqueio: rede bloqueada sem túnel; para liberar: tangerina desconectar (com BloqueioSempre=sim em "
    "/etc/tangerinad.conf, também BloqueioSempre=nao e systemctl reload tangerinad)\n";

}  // namespace

comum::Resultado<void> status() {
  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Status);
  auto resposta = pedir(pedido);
  if (!resposta) return comum::Falha(resposta.error());
  // Whatever keeps the account from being read, the user simply has none here.
  auto guardada = conta::Ler();

  if (modoJson) {
    saidaJson saida;
    saida.Situacao = resposta->Situacao;
    saida.Servidor = resposta->Servidor;
    saida.DesdeSegundos = resposta->DesdeSegundos;
    saida.RecebidoBytes = resposta->RecebidoBytes;
    if (guardada) saida.Email = guardada->Email;
    saida.Bloqueado = resposta->Bloqueado;
    return escreverJson(saida);
  }
  if (protocolo::SituacaoDoTexto(resposta->Situacao) == protocolo::Situacao::Conectado) {
    imprimir(fmt::format("conectado · {} · há {} · {} recebidos\n", comum::Visivel(resposta->Servidor),
                         duracao(resposta->DesdeSegundos), tamanho(resposta->RecebidoBytes)));
  } else if (!guardada) {
    imprimir("desconectado · sem conta neste computador\nEntre com \"tangerina entrar\".\n");
  } else {
    imprimir("desconectado\n");
  }
  if (resposta->Bloqueado) imprimir(linhaDoBloqueio);
  return {};
}

}  // namespace tangerina
