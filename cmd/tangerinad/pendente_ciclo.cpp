// Empty start-up and stop steps of the connection's life. The connection work replaces this
// file with the real recovery, resume and tear-down.

#include "servico.hpp"

namespace tangerinad {

void Servico::recuperarSessaoAnterior() {}
void Servico::retomarSeEstavaConectado() {}
void Servico::desmontarAoSair() {}

}  // namespace tangerinad
