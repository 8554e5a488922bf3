// The "desconectar" command: the whole tear-down, also when nothing seems connected, which
// clears what an earlier run may have left.

#include "conexao_guardada.hpp"
#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::desconectar() {
  std::uint64_t minhaGeracao = 0;
  Fila::Bilhete vez;
  {
    auto e = estado.Travar();
    // Withdrawn before anything waits, and under the state's lock: a bring-up still running
    // records the wish to be connected under it too, and only when no "desconectar" came after it.
    marcarVontade(caminhos, false);
    e->Trocar(protocolo::Situacao::Desligando, e->servidor);
    minhaGeracao = ++e->geracao;
    // Ends the watch, and with it any attempt to raise a dead tunnel again, before waiting.
    e->PararVigilancia();
    vez = fila.Senha();
  }
  // A bring-up under way finishes first and is then torn down here.
  vez.Esperar();

  (void)tomarTunel(vez).Descer();

  // A "conectar" accepted during the tear-down owns the situation now.
  trocarSeAinda(minhaGeracao, protocolo::Situacao::Desligado, "");
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.Situacao = protocolo::Texto(protocolo::Situacao::Desligado);
  return r;
}

}  // namespace tangerinad
