// Stands in for the "status" command until its real handler lands; delete this file then.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::status() {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = "o comando \"status\" ainda não está disponível neste serviço";
  return r;
}

}  // namespace tangerinad
