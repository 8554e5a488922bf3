#include <unistd.h>

#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

// The service judges the code; the client only drops what people type to group the digits.
std::string normalizarCodigo(std::string_view digitado) {
  std::string codigo;
  for (char c : comum::Aparar(digitado)) {
    if (c != ' ' && c != '-' && c != '.') codigo += c;
  }
  return codigo;
}

}  // namespace

comum::Resultado<void> entrar(api::Prazo prazo) {
  LeitorDeLinhas entrada(STDIN_FILENO, 4096);

  imprimir("Qual é o e-mail da sua conta Tangerina? ");
  auto linha = entrada.LerLinha();
  if (!linha) return comum::Falha(linha.error());
  std::string email(comum::Aparar(*linha));
  if (email.empty()) return comum::Falhar("preciso do e-mail da sua conta");

  api::Cliente cliente = clienteDaApi(PerguntaAoDaemon::SeFaltarRede);
  if (auto r = cliente.PedirCodigo(prazo, email); !r) return r;

  imprimir(fmt::format("Enviamos um código de 6 dígitos para {}.\nEle vale por 10 minutos.\n", email));
  imprimir("Código: ");
  linha = entrada.LerLinha();
  if (!linha) return comum::Falha(linha.error());

  auto sessao = cliente.Sessao(prazo, email, normalizarCodigo(*linha));
  if (!sessao) return comum::Falha(sessao.error());

  // A new login keeps the device this computer was registered as, whoever signed in before.
  conta::Guardada nova;
  if (auto anterior = conta::Ler()) nova.AparelhoID = anterior->AparelhoID;
  nova.Token = sessao->Token;
  nova.ExpiraEm = sessao->ExpiraEm;
  nova.Email = email;
  if (auto r = conta::Gravar(nova); !r) return r;

  if (modoJson) {
    saidaJson saida;
    saida.Email = email;
    return escreverJson(saida);
  }
  imprimir(fmt::format("Pronto, você entrou como {}.\n", email));
  return {};
}

}  // namespace tangerina
