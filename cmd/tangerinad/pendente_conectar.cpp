// Stands in for the "conectar" command until its real handler lands; delete this file then.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::conectar(const protocolo::Pedido& /*pedido*/) {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = "o comando \"conectar\" ainda não está disponível neste serviço";
  return r;
}

}  // namespace tangerinad
