#pragma once
// The daemon's hands on the machine: the programs it runs, the firewall's batches, the routing
// table and links it reads, the tunnel's counters, the watcher of the machine's news, the clock
// and how the machine's DNS is governed. The service is handed one when it is made, and
// everything it does to the machine goes through it, the tunnels it raises and the watch
// included, so a test can stand in for any part (and drive the watch with scripted news). The
// real one is made at start.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // Whether a link of this name exists, in this process's network namespace.
  std::function<bool(const std::string& nome)> existeEnlace;
  // What an interface has sent so far, from its statistics; none without the interface.
  std::function<std::optional<std::int64_t>(const std::string& interface)> enviadoPor;
  // Starts following what `opcoes` asks for.
  std::function<comum::Resultado<std::unique_ptr<vigia::Fonte>>(const vigia::Opcoes& opcoes)> abrirVigia;
  // The network's own DNS servers (never a local stub, never the tunnel's), and a lookup of a
  // name asked of them directly from sockets that carry `marca`: the daemon's lookup of the
  // service's name, the one query the blocked policy lets out.
  std::function<std::vector<comum::Endereco>(const comum::Caminhos& caminhos)> resolvedoresDaRede;
  std::function<comum::Resultado<std::vector<comum::Endereco>>(
      std::string_view nome, const std::vector<comum::Endereco>& resolvedores, std::uint32_t marca)>
      consultar;
  // The exclusion's cgroup made ready at start, and one process moved into it (exclusao.hpp).
  // (Empty in a test that does not need them: nothing is placed, and "fora" says so.)
  std::function<comum::Resultado<void>()> prepararExclusao = nullptr;
  std::function<comum::Resultado<void>(pid_t pid)> excluir = nullptr;
  // The monotonic clock the watch's limits count with.
  std::function<std::chrono::steady_clock::time_point()> agora;
  // The routing rules of a family (AF_INET or AF_INET6). (Empty in a test that does not need
  // them: rules are then taken to be as they were left.)
  std::function<comum::Resultado<std::vector<vigia::Regra>>(int familia)> regras = nullptr;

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
