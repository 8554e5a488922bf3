// The one place where the daemon's seams meet the real machine.

#include "maquina.hpp"

namespace tangerinad {

Maquina MaquinaReal() {
  return Maquina{
      .rodar = comum::Executar,
      .nft = bloqueio::NftReal,
      .rotas = vigia::RotasPrincipais,
      .nomeDaInterface = vigia::NomeDaInterface,
      .modoDNS = [](const comum::Caminhos& caminhos) { return sistema::DetectarDNS(caminhos).first; },
  };
}

}  // namespace tangerinad
