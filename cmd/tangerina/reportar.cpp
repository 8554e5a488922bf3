/*
 * Turns an error into words for the user and sends them where the output mode wants them.
 * mensagemPara tests the known errors in order and returns at the first match, so the order of the
 * tests decides which advice wins. reportar prints the result on standard error, or, with modoJson
 * set, as a JSON object on standard output.
 */
#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

// Shared by two errors, no stored account and a session the service does not accept, since the
// same command gets the user out of both.
constexpr std::string_view entreNaConta =
    "Você ainda não entrou na sua conta neste computador.\nEntre com \"tangerina entrar\".";

}  // namespace

std::string mensagemPara(const comum::Erro& erro) {
  using comum::eh;
  if (eh(erro, conta::ErrSemConta)) return std::string(entreNaConta);
  if (eh(erro, api::ErrSemRede)) {
    return "Não consegui falar com o Tangerina.\nConfira a sua conexão com a internet e tente de novo.";
  }
  if (eh(erro, api::ErrSemAssinatura)) {
    return fmt::format("Sua conta não tem uma assinatura ativa.\nVeja os planos em {}", api::PaginaDosPlanos);
  }
  if (eh(erro, api::ErrNaoAutenticado)) return std::string(entreNaConta);
  if (eh(erro, api::ErrCodigoExpirado)) {
    return "Esse código já passou da validade.\nPeça um novo com \"tangerina entrar\".";
  }
  if (eh(erro, api::ErrCodigoInvalido)) {
    return "Esse código não confere.\nConfira os 6 dígitos e tente de novo, ou peça outro com \"tangerina entrar\".";
  }
  if (eh(erro, api::ErrExcessoDePedidos)) {
    return "Você pediu códigos demais em pouco tempo.\n\nEspere alguns minutos e tente de novo. Se um dos códigos "
           "que já chegou ainda\nestiver dentro dos 10 minutos, ele continua valendo.";
  }
  // como gives a pointer to the typed error, or null when it is another kind; the typed form is
  // needed for its number, so a Limite of 5 reads "limite de 5 aparelhos".
  if (auto* limite = comum::como<api::LimiteDeAparelhos>(erro)) {
    return fmt::format(
        "Você chegou ao limite de {} aparelhos do seu plano.\n\nTire um aparelho que não usa mais em {}\nou mude "
        "para um plano com mais vagas.",
        limite->Limite, api::PaginaDaConta);
  }
  if (eh(erro, errServicoNaoEstaRodando)) {
    return "O serviço do Tangerina não está rodando.\n\nLigue com:\n  sudo systemctl start tangerinad\n\nPara que ele "
           "suba sozinho quando o computador ligar:\n  sudo systemctl enable tangerinad";
  }
  if (eh(erro, errSemPermissaoNoSocket)) {
    return fmt::format(
        "Você não tem permissão para falar com o serviço do Tangerina.\n\nSeu usuário precisa estar no grupo "
        "\"tangerina\":\n  sudo usermod -aG tangerina {}\n\nDepois saia e entre na sessão de novo, para o grupo valer.",
        usuarioAtual());
  }
  // Tried after the named errors, so those keep their own advice.
  if (auto* daApi = comum::como<api::ErroDaApi>(erro)) {
    if (daApi->Codigo == "chave_publica_em_uso") {
      return fmt::format(
          "Este computador já está registrado em outra conta Tangerina.\n\nEntre na conta que o registrou e "
          "remova-o em\n{}",
          api::PaginaDaConta);
    }
    // Only server-side failures get the support text: a 503 shows its code, while a 404 falls
    // through to the error's own text below.
    if (daApi->Status >= 500) {
      return fmt::format("Algo deu errado aqui do nosso lado.\n\nSe continuar, mande este código para o suporte: {}",
                         daApi->Codigo);
    }
  }
  return erro.Texto();
}

void reportar(const comum::Erro& erro) {
  std::string mensagem = mensagemPara(erro);
  if (modoJson) {
    saidaJson saida;
    saida.Ok = false;
    saida.Erro = std::move(mensagem);
    (void)escreverJson(saida);
    return;
  }
  // A message may carry the service's or the daemon's words (an error code, a reason): on a
  // terminal their control characters are shown, not obeyed. Ours are only line feeds.
  escreverErro(comum::VisivelPorLinha(mensagem) + "\n");
}

}  // namespace tangerina
