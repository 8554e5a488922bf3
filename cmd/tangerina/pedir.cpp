/*
 * Carries one request to the daemon and brings back one answer, over a connection opened for that
 * exchange alone. The short form of pedir supplies the default limits, and the long one connects,
 * writes and reads in that order. Failures on the way and refusals that carry a text both reach
 * the caller as an error.
 */
#include <cerrno>

#include "cliente.hpp"
#include "comum/caminhos.hpp"

namespace tangerina {

namespace {

constexpr std::chrono::seconds limiteParaConectar{5};
constexpr std::chrono::seconds limiteDaTroca{90};

}  // namespace

comum::Resultado<protocolo::ConexaoUnix> conectarAoServico(std::chrono::milliseconds limite) {
  // The daemon's default place: the client has no setting for it.
  auto conexao = protocolo::ConexaoUnix::Conectar(comum::Caminhos{}.Socket, limite);
  if (!conexao) {
    // The system's own text would only confuse; the two cases have messages that say what to do.
    if (comum::FalhouCom(conexao.error(), EACCES) || comum::FalhouCom(conexao.error(), EPERM)) {
      return comum::Falha(errSemPermissaoNoSocket);
    }
    return comum::Falha(errServicoNaoEstaRodando);
  }
  return conexao;
}

comum::Resultado<protocolo::Resposta> pedir(protocolo::Pedido pedido) {
  return pedir(std::move(pedido), limiteParaConectar, limiteDaTroca);
}

comum::Resultado<protocolo::Resposta> pedir(protocolo::Pedido pedido, std::chrono::milliseconds paraConectar,
                                            std::chrono::milliseconds daTroca) {
  pedido.Versao = protocolo::VersaoDoProtocolo;
  auto conexao = conectarAoServico(paraConectar);
  if (!conexao) return comum::Falha(conexao.error());
  // One deadline spans writing and reading: with the default 90 seconds, a write that takes 10
  // leaves 80 for the answer.
  conexao->DefinirPrazo(protocolo::ConexaoUnix::Relogio::now() + daTroca);
  if (auto r = protocolo::Escrever(*conexao, pedido); !r) return comum::Falha(r.error());
  protocolo::LeitorBufferizado leitor(*conexao, protocolo::TamanhoDoBuffer);
  auto resposta = protocolo::LerResposta(leitor);
  if (!resposta) return comum::Falha(resposta.error());
  // A refusal without a text is not an error here: the caller gets the answer with Ok false.
  if (!resposta->Ok && !resposta->Erro.empty()) return comum::Falhar(resposta->Erro);
  return resposta;
}

std::optional<protocolo::Resposta> statusDoDaemon() {
  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Status);
  auto atual = pedir(pedido);
  if (!atual) return std::nullopt;
  return *std::move(atual);
}

}  // namespace tangerina
