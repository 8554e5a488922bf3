// The "desconectar" command: the whole tear-down, also when nothing seems connected, which
// clears what an earlier run may have left.

#include "conexao_guardada.hpp"
#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::desconectar() {
  std::uint64_t minhaGeracao = 0;
  Fila::Bilhete vez;
  {
    std::lock_guard trava(mu);
    // Withdrawn before anything waits, and under mu: a bring-up still running records the wish
    // to be connected under mu too, and only when no "desconectar" came after it.
    marcarVontade(false);
    trocarSituacao(protocolo::SituacaoDesligando, servidor);
    minhaGeracao = ++geracao;
    vez = fila.Senha();
  }
  // A bring-up under way finishes first and is then torn down here.
  vez.Esperar();

  tunel::Tunel t = tunelAtual ? std::move(*tunelAtual) : novoTunel();
  tunelAtual.reset();
  (void)t.Descer();

  {
    std::lock_guard trava(mu);
    // A "conectar" accepted during the tear-down owns the situation now.
    if (geracao == minhaGeracao) trocarSituacao(protocolo::SituacaoDesligado, "");
  }
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.Situacao = protocolo::SituacaoDesligado;
  return r;
}

}  // namespace tangerinad
