// Stand-ins for the blocked policy's accessors until the daemon holds the block itself: never
// blocked, and the built-in service.

#include "servico.hpp"

namespace tangerinad {

std::optional<bloqueio::Bloqueado> Servico::bloqueioSemTunel() {
  return std::nullopt;
}

ajustes::EnderecoDaApi Servico::apiLiberada() {
  return ajustes::ApiPadrao();
}

}  // namespace tangerinad
