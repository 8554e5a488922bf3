// The "desconectar" command: the whole tear-down, also when nothing seems connected, which
// clears what an earlier run may have left.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::desconectar() {
  // The wish is withdrawn before anything waits, and the watch ends, with it any attempt to
  // raise a dead tunnel again.
  Trocada aberta = trocar({.movimento = Movimento::Desconectar, .abre = true, .vontade = false});
  // A bring-up under way finishes first and is then torn down here.
  aberta.vez.Esperar();

  (void)tomarTunel(aberta.vez).Descer();

  // A "conectar" accepted during the tear-down owns the situation now.
  trocar({.movimento = Movimento::Desligar, .seAinda = aberta.geracao});
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.Situacao = protocolo::Texto(protocolo::Situacao::Desligado);
  return r;
}

}  // namespace tangerinad
