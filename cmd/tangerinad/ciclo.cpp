// The connection's part in the daemon's start and stop: undoing what a crashed run left, resuming
// a connection the daemon stopped in the middle of, and taking the tunnel down before exiting.

#include <net/if.h>
#include <sys/stat.h>

#include "comum/registro.hpp"
#include "servico.hpp"

namespace tangerinad {

void Servico::recuperarSessaoAnterior() {
  Fila::Bilhete vez = fila.Senha();
  vez.Esperar();
  const dns::Pendencia pendente = dns::ModoPendente();
  if (pendente.Pendente) {
    comum::registrar("havia uma conexão anterior não encerrada (DNS em modo {}); desfazendo", pendente.Modo);
  } else if (::if_nametoindex(tunel::Interface.c_str()) != 0) {
    // A run that died after creating the interface but before pointing DNS at it leaves no
    // marker; left alone, the interface would make the next bring-up fail. The kernel is asked
    // directly: it answers for this process's own network namespace.
    comum::registrar("havia uma conexão anterior não encerrada (a interface {} ainda existe); desfazendo", tunel::Interface);
  } else {
    return;
  }
  // The situation stays "desligado" and the wish to be connected stays, so the resume task may
  // reconnect right after.
  (void)novoTunel().Descer();
}

void Servico::retomarSeEstavaConectado() {
  struct stat st {};
  if (::stat(caminhoVontade.c_str(), &st) != 0) return;
  if (::stat(caminhoConexao.c_str(), &st) != 0) return;
  comum::registrar("a conexão estava ligada quando o serviço parou; reconectando");
  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Conectar);
  const protocolo::Resposta r = conectar(pedido);
  if (r.Ok) {
    comum::registrar("reconectado ({})", r.Servidor);
  } else {
    comum::registrar("não consegui reconectar agora: {}", r.Erro);
  }
}

void Servico::desmontarAoSair() {
  Fila::Bilhete vez = fila.Senha();
  // An operation under way (and any accepted before this) ends first, so the tear-down finds the
  // machine in a whole state. The situation and the wish to be connected are left alone: a
  // daemon stopped while connected reconnects at its next start.
  vez.Esperar();
  // Nothing may start on the machine between this tear-down and the end of the process.
  vez.Reter();
  (void)tomarTunel(vez).Descer();
}

}  // namespace tangerinad
