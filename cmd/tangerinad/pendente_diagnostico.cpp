// Stands in for the "diagnostico" command until its real handler lands; delete this file then.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::diagnostico() {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = "o comando \"diagnostico\" ainda não está disponível neste serviço";
  return r;
}

}  // namespace tangerinad
