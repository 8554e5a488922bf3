// Stands in for the "chave" command until its real handler lands; delete this file then.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::chavePublica() {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = "o comando \"chave\" ainda não está disponível neste serviço";
  return r;
}

}  // namespace tangerinad
