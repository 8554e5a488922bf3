#include "protocolo/interno.hpp"

#include <fmt/format.h>

namespace protocolo {

using comum::Erro;
using comum::Falha;
using comum::Resultado;

LeitorBufferizado::LeitorBufferizado(Fonte& fonte, std::size_t tamanho)
    : fonte_(fonte), buffer_(std::make_unique_for_overwrite<char[]>(tamanho)), tamanho_(tamanho) {}

Resultado<void> LeitorBufferizado::Encher() {
  if (inicio_ < fim_) return {};
  inicio_ = fim_ = 0;
  auto n = fonte_.Ler(std::span<char>(buffer_.get(), tamanho_));
  if (!n) return Falha(n.error());
  fim_ = *n;
  return {};
}

Resultado<std::string> lerLinhaLimitada(LeitorBufferizado& leitor) {
  std::string linha;
  for (;;) {
    std::string_view disponivel = leitor.Disponivel();
    if (disponivel.empty()) {
      auto r = leitor.Encher();
      if (!r) {
        // A peer that ends its message with the end of the stream instead of a line feed is
        // still heard; only a stream that ends before any byte is a failure.
        if (linha.empty()) return Falha(r.error());
        return linha;
      }
      continue;
    }
    const std::size_t lf = disponivel.find('\n');
    std::size_t n = lf == std::string_view::npos ? disponivel.size() : lf + 1;
    // Gather at most one byte past the limit: enough to know the line is too long, and an
    // endless line never holds more than that in memory.
    const std::size_t cabe = TamanhoMaximoDaLinha + 1 - linha.size();
    const bool terminou = lf != std::string_view::npos && n <= cabe;
    if (n > cabe) n = cabe;
    linha.append(disponivel.substr(0, n));
    leitor.Consumir(n);
    if (linha.size() > TamanhoMaximoDaLinha) {
      return comum::Falhar(fmt::format("mensagem grande demais ({} bytes)", linha.size()));
    }
    if (terminou) return linha;
  }
}

namespace {

template <class R>
Resultado<void> escreverLinha(Escritor& escritor, const R& registro) {
  std::string linha = comum::json::Codificar(registro);
  linha += '\n';
  return escritor.Escrever(linha);
}

}  // namespace

Resultado<void> Escrever(Escritor& escritor, const Pedido& pedido) {
  return escreverLinha(escritor, pedido);
}
Resultado<void> Escrever(Escritor& escritor, const Resposta& resposta) {
  return escreverLinha(escritor, resposta);
}
Resultado<void> Escrever(Escritor& escritor, const Evento& evento) {
  return escreverLinha(escritor, evento);
}

Resultado<Pedido> LerPedido(LeitorBufferizado& leitor) {
  auto linha = lerLinhaLimitada(leitor);
  if (!linha) return Falha(linha.error());
  auto pedido = comum::json::Decodificar<Pedido>(*linha);
  if (!pedido) return Falha(Erro::Envolver("não entendi a mensagem", pedido.error()));
  if (pedido->Versao != VersaoDoProtocolo) {
    return comum::Falhar(fmt::format(
        "o programa e o serviço do Tangerina estão em versões diferentes ({} e {}). Atualize os dois e tente de novo",
        pedido->Versao, VersaoDoProtocolo));
  }
  return pedido;
}

Resultado<Resposta> LerResposta(LeitorBufferizado& leitor) {
  auto linha = lerLinhaLimitada(leitor);
  if (!linha) return Falha(linha.error());
  auto resposta = comum::json::Decodificar<Resposta>(*linha);
  if (!resposta) return Falha(Erro::Envolver("não entendi a resposta do serviço", resposta.error()));
  return resposta;
}

Resultado<Evento> LerEvento(LeitorBufferizado& leitor) {
  auto linha = lerLinhaLimitada(leitor);
  if (!linha) return Falha(linha.error());
  return EventoDaLinha(*linha);
}

Resultado<Evento> EventoDaLinha(std::string_view linha) {
  auto evento = comum::json::Decodificar<Evento>(linha);
  if (!evento) return Falha(Erro::Envolver("não entendi o evento do serviço", evento.error()));
  if (evento->Tipo.empty()) {
    // No event: the daemon refused the stream with an ordinary answer.
    auto resposta = comum::json::Decodificar<Resposta>(linha);
    if (resposta && !resposta->Erro.empty()) return comum::Falhar(resposta->Erro);
    return comum::Falhar("não entendi o evento do serviço: falta \"evento\"");
  }
  return evento;
}

}  // namespace protocolo
