#include <unistd.h>
#include <climits>

#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

std::string nomeDoAparelho() {
  char nome[HOST_NAME_MAX + 1] = {};
  // The whole buffer: a name of the full HOST_NAME_MAX characters needs the last byte for its
  // terminator, and a shorter length makes gethostname fail on it.
  if (::gethostname(nome, sizeof nome) != 0 || nome[0] == '\0') return "Meu computador";
  return nome;
}

}  // namespace

comum::Resultado<void> conectar(api::Prazo prazo, std::string_view desejo) {
  auto guardada = conta::Ler();
  if (!guardada) return comum::Falha(guardada.error());

  // Already connected: say so and touch nothing. A failed status request is not the end: the
  // key request below meets the same failure and reports it.
  auto atual = statusDoDaemon();
  if (atual && conectado(*atual)) {
    if (modoJson) {
      saidaJson saida;
      saida.Situacao = atual->Situacao;
      saida.Servidor = atual->Servidor;
      return escreverJson(saida);
    }
    imprimir(fmt::format("Você já está conectado — {}, há {}.\n", comum::Visivel(atual->Servidor),
                         duracao(atual->DesdeSegundos)));
    return {};
  }

  api::Cliente cliente =
      clienteDaApi(atual && atual->Bloqueado ? PerguntaAoDaemon::Agora : PerguntaAoDaemon::SeFaltarRede);
  cliente.DefinirToken(guardada->Token);

  protocolo::Pedido pedido;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Chave);
  auto chave = pedir(pedido);
  if (!chave) return comum::Falha(chave.error());
  if (chave->ChavePublica.empty()) return comum::Falhar("o serviço não devolveu a chave deste computador");

  auto lista = cliente.Servidores(prazo);
  if (!lista) return comum::Falha(lista.error());
  auto escolhido = escolherServidor(*lista, desejo);
  if (!escolhido) return comum::Falha(escolhido.error());

  const std::string nome = nomeDoAparelho();
  std::string aparelhoId = guardada->AparelhoID;
  if (aparelhoId.empty()) {
    // Finding this computer among the account's devices avoids registering it twice; if the
    // list cannot be had, registering afresh still works.
    if (auto aparelhos = cliente.Aparelhos(prazo)) {
      if (auto achado = api::AparelhoDestaMaquina(*aparelhos, nome)) aparelhoId = *achado;
    }
  }
  auto registrado = cliente.RegistrarAparelho(prazo, nome, chave->ChavePublica, aparelhoId);
  if (!registrado) return comum::Falha(registrado.error());
  if (*registrado != guardada->AparelhoID) {
    conta::Guardada nova = *guardada;
    nova.AparelhoID = *registrado;
    if (auto r = conta::Gravar(nova); !r) return r;
  }

  auto configuracao = cliente.Configuracao(prazo, *registrado, escolhido->ID);
  if (!configuracao) return comum::Falha(configuracao.error());
  auto valores = api::LerConfiguracao(configuracao->Conteudo);
  if (!valores) return comum::Falha(valores.error());

  std::string cidade = configuracao->Servidor.Cidade;
  if (cidade.empty()) cidade = escolhido->Cidade;
  if (!modoJson) imprimir(fmt::format("Entrando pelo servidor de {}…\n", comum::Visivel(cidade)));

  pedido.Comando = protocolo::Texto(protocolo::Comando::Conectar);
  pedido.Conexao = protocolo::Conexao{
      .ChavePublicaServidor = valores->ChavePublica,
      .Endpoint = valores->Endpoint,
      .EnderecoInterno = valores->Endereco,
      .Resolvedor = valores->DNS,
      .Servidor = cidade,
  };
  auto resposta = pedir(pedido);
  if (!resposta) return comum::Falha(resposta.error());

  if (modoJson) {
    saidaJson saida;
    saida.Situacao = resposta->Situacao;
    saida.Servidor = resposta->Servidor;
    return escreverJson(saida);
  }
  imprimir("Conectado. Seu IP agora é brasileiro.\n");
  return {};
}

}  // namespace tangerina
