// The daemon's reading of one request and the client's reading of one answer, over bytes that
// arrive in pieces of any size: never a crash, a line never longer than the limit, and a
// request that is accepted always carries the protocol's version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apoio/memoria.hpp"
#include "protocolo/interno.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  // The first byte chooses how the stream is cut, the rest is the stream.
  const std::size_t pedaco = (dados[0] % 16) + 1;
  const std::string fluxo(reinterpret_cast<const char*>(dados) + 1, tamanho - 1);

  {
    apoio::FonteDeMemoria fonte(fluxo, pedaco);
    protocolo::LeitorBufferizado leitor(fonte, 64);
    auto linha = protocolo::lerLinhaLimitada(leitor);
    if (linha && linha->size() > protocolo::TamanhoMaximoDaLinha) std::abort();
    if (linha && linha->empty()) std::abort();
  }
  {
    apoio::FonteDeMemoria fonte(fluxo, pedaco);
    protocolo::LeitorBufferizado leitor(fonte);
    auto pedido = protocolo::LerPedido(leitor);
    if (pedido) {
      if (pedido->Versao != protocolo::VersaoDoProtocolo) std::abort();
      // What was read can be written back and read again to the same request (escapes may
      // make the line longer than the limit; such a line is not read back).
      apoio::EscritorDeMemoria escritor;
      if (!protocolo::Escrever(escritor, *pedido)) std::abort();
      if (escritor.escrito.size() > protocolo::TamanhoMaximoDaLinha) return 0;
      apoio::FonteDeMemoria outra(escritor.escrito);
      protocolo::LeitorBufferizado releitor(outra);
      auto denovo = protocolo::LerPedido(releitor);
      if (!denovo || denovo->Comando != pedido->Comando || denovo->Conexao.has_value() != pedido->Conexao.has_value()) {
        std::abort();
      }
    }
  }
  {
    apoio::FonteDeMemoria fonte(fluxo, pedaco);
    protocolo::LeitorBufferizado leitor(fonte);
    auto resposta = protocolo::LerResposta(leitor);
    if (resposta) {
      apoio::EscritorDeMemoria escritor;
      if (!protocolo::Escrever(escritor, *resposta)) std::abort();
      if (escritor.escrito.empty() || escritor.escrito.back() != '\n') std::abort();
      if (escritor.escrito.find('\n') != escritor.escrito.size() - 1) std::abort();
    }
  }
  return 0;
}
