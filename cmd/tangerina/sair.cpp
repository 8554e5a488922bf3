#include "cliente.hpp"

namespace tangerina {

comum::Resultado<void> sair(api::Prazo prazo) {
  auto guardada = conta::Ler();
  if (!guardada) return comum::Falha(guardada.error());

  // Signing out must work with the daemon stopped or unable to disconnect, so its answers only
  // decide whether to try.
  auto atual = statusDoDaemon();
  PerguntaAoDaemon quando = atual && atual->Bloqueado ? PerguntaAoDaemon::Agora : PerguntaAoDaemon::Nunca;
  if (atual && conectado(*atual)) {
    protocolo::Pedido pedido;
    pedido.Comando = protocolo::Texto(protocolo::Comando::Desconectar);
    (void)pedir(pedido);
    // With always-on blocking the disconnect leaves the machine blocked, which the status taken
    // before it could not say.
    quando = PerguntaAoDaemon::SeFaltarRede;
  }

  api::Cliente cliente = clienteDaApi(quando);
  cliente.DefinirToken(guardada->Token);
  bool avisado = cliente.Sair(prazo).has_value();

  if (auto r = conta::Apagar(); !r) return r;

  if (modoJson) return escreverJson(saidaJson{});
  std::string texto = "Você saiu da conta neste computador.\n";
  if (!avisado) texto += "(não consegui avisar o servidor; a sessão expira sozinha)\n";
  imprimir(texto);
  return {};
}

}  // namespace tangerina
