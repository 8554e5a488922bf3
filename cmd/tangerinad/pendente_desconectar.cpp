// Stands in for the "desconectar" command until its real handler lands; delete this file then.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::desconectar() {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = "o comando \"desconectar\" ainda não está disponível neste serviço";
  return r;
}

}  // namespace tangerinad
