// The one place where the daemon's seams meet the real machine.

#include "maquina.hpp"

#include "consulta/consulta.hpp"
#include "exclusao.hpp"
#include "silencio.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

namespace {

// A lookup made while holding the turn on the machine: long enough for a slow network, short
// enough that an operation waiting behind it is not held for long.
constexpr std::chrono::milliseconds PrazoDaConsulta{2000};

}  // namespace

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
      .resolvedoresDaRede =
          [](const comum::Caminhos& caminhos) {
            return consulta::ResolvedoresDaRede(sistema::DetectarDNS(caminhos).first, tunel::Interface,
                                                comum::ExecutorReal, caminhos);
          },
      .consultar = [](std::string_view nome, const std::vector<comum::Endereco>& resolvedores,
                      std::uint32_t marca) { return consulta::Consultar(nome, resolvedores, marca, PrazoDaConsulta); },
      .prepararExclusao = PrepararExclusaoReal,
      .excluir = ExcluirReal,
      .agora = [] { return std::chrono::steady_clock::now(); },
      .regras = vigia::Regras,
  };
}

}  // namespace tangerinad
