// Reaching the service while the machine is blocked: only the daemon's own lookup of the
// service's name gets out then, so the client asks the daemon where the service is and calls
// those addresses. Asking is only a help: whatever keeps the daemon from answering (stopped, an
// older version without "servico", no permission, slow), the client goes on as it always did and
// the call's own failure, if any, is what the user sees.

#include "cliente.hpp"

namespace tangerina {

namespace {

// Far beyond what a healthy daemon needs for an answer it reads from memory, and short enough
// that a stuck one costs the command little.
constexpr std::chrono::seconds limiteParaConectar{1};
constexpr std::chrono::seconds limiteDaTroca{2};

// Whether the daemon gave addresses that the client's calls will now use.
bool fixarPeloDaemon(api::Cliente& cliente) {
  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Servico);
  auto resposta = pedir(pedido, limiteParaConectar, limiteDaTroca);
  if (!resposta || !resposta->Ok || resposta->Enderecos.empty()) return false;
  // Only addresses go to libcurl; anything else in the list is left out.
  std::vector<comum::Endereco> enderecos;
  for (const std::string& texto : resposta->Enderecos) {
    if (auto e = comum::LerEndereco(texto)) enderecos.push_back(*std::move(e));
  }
  return cliente.FixarEnderecos(resposta->Api, enderecos);
}

}  // namespace

api::Cliente clienteDaApi(PerguntaAoDaemon quando) {
  api::Cliente cliente = api::Novo();
  switch (quando) {
    case PerguntaAoDaemon::Agora: (void)fixarPeloDaemon(cliente); break;
    case PerguntaAoDaemon::SeFaltarRede:
      // A call that gets no answer is what a blocked machine looks like from here; the daemon is
      // not asked before, so an unblocked one hears nothing of it.
      cliente.AoFicarSemResposta(fixarPeloDaemon);
      break;
    case PerguntaAoDaemon::Nunca: break;
  }
  return cliente;
}

}  // namespace tangerina
