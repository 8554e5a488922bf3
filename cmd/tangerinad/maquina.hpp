#pragma once
// The daemon's hands on the machine: the programs it runs, the firewall's batches, the routing
// table it reads and how the machine's DNS is governed. The service is handed one when it is
// made, and everything it does to the machine goes through it, the tunnels it raises and the
// watch included, so a test can stand in for any part. The real one is made at start.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bloqueio/bloqueio.hpp"
#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "sistema/sistema.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

struct Maquina {
  // Runs a program found on PATH, without a shell, as comum::Executar does.
  std::function<comum::Execucao(std::string_view entrada, const std::string& programa,
                                const std::vector<std::string>& args, comum::OpcoesDeExecucao opcoes)>
      rodar;
  // Hands one batch to the firewall.
  bloqueio::Nft nft;
  // The main table's routes of a family (AF_INET or AF_INET6), and the name of an interface index.
  std::function<comum::Resultado<std::vector<vigia::Rota>>(int familia)> rotas;
  std::function<std::string(int indice)> nomeDaInterface;
  // How the machine's DNS is governed right now, its resolver file being where `caminhos` says.
  std::function<sistema::ModoDNS(const comum::Caminhos& caminhos)> modoDNS;

  // `rodar` with the default options, the form the tunnel and the DNS appliers take.
  comum::Executor Executor() const {
    return [rodar = rodar](std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
      return rodar(entrada, programa, args, {});
    };
  }
};

// The machine this process runs on.
Maquina MaquinaReal();

}  // namespace tangerinad
