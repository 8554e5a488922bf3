// The one place where the daemon's seams meet the real machine.

#include "maquina.hpp"

#include "silencio.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

Maquina MaquinaReal() {
  return Maquina{
      .rodar = comum::Executar,
      .nft = bloqueio::NftReal,
      .rotas = vigia::RotasPrincipais,
      .nomeDaInterface = vigia::NomeDaInterface,
      .modoDNS = [](const comum::Caminhos& caminhos) { return sistema::DetectarDNS(caminhos).first; },
      .existeEnlace = tunel::ExisteEnlaceReal,
      .enviadoPor = EnviadoPelaInterface,
      .abrirVigia = [](const vigia::Opcoes& opcoes) -> comum::Resultado<std::unique_ptr<vigia::Fonte>> {
        auto v = vigia::Vigia::Abrir(opcoes);
        if (!v) return comum::Falha(v.error());
        return std::unique_ptr<vigia::Fonte>(std::move(*v));
      },
      .resolvedoresDaRede = [](const comum::Caminhos&) { return std::vector<comum::Endereco>{}; },
      .consultar = [](std::string_view, const std::vector<comum::Endereco>&,
                      std::uint32_t) -> comum::Resultado<std::vector<comum::Endereco>> {
        return comum::Falhar("consulta marcada ainda não ligada");
      },
      .agora = [] { return std::chrono::steady_clock::now(); },
  };
}

}  // namespace tangerinad
