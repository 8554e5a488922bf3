#pragma once
// The watcher's descriptors, shared by the files that each follow one kind of event.

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vigia/vigia.hpp"

struct mnl_socket;
struct sd_bus;
struct sd_bus_slot;

namespace vigia {

struct Vigia::Estado {
  mnl_socket* rede = nullptr;
  int inotify = -1;
  std::map<int, std::string> diretorios;  // inotify watch -> directory
  std::vector<std::string> arquivos;      // the watched full paths
  sd_bus* barramento = nullptr;
  std::vector<sd_bus_slot*> assinaturas;  // one per followed name
  std::vector<std::string> nomesQueVoltaram;  // filled by the bus callback, taken by lerBarramento
  int parar = -1;               // eventfd written by Parar, and by Despertar to wake poll()
  mnl_socket* nftables = nullptr;
  std::optional<TabelaNft> tabela;
  bool transacaoAberta = false;  // changes to the table seen, their NEWGEN not yet
  std::vector<std::string> mudancasDaTransacao;  // ...and what they were
  std::chrono::milliseconds intervalo{0};
  std::chrono::steady_clock::time_point proximoTique;
  std::optional<std::chrono::steady_clock::time_point> despertar;  // asked for by Despertar; under `mu`
  std::atomic<std::thread::id> rodando;  // the thread in Rodar

  mutable std::mutex mu;
  std::condition_variable cv;
  bool parado = false;

  bool segueAlgo() const {
    return rede != nullptr || inotify >= 0 || barramento != nullptr || nftables != nullptr || intervalo.count() > 0;
  }

  ~Estado();
};

// Connects to the system bus and subscribes to changes of the owner of each of `nomes`. On
// failure the state is left without a bus and the reason comes back.
comum::Resultado<void> abrirBarramento(Vigia::Estado& e, const std::vector<std::string>& nomes);
void fecharBarramento(Vigia::Estado& e);

// Joins the kernel's nftables group; on failure the state is left without it.
comum::Resultado<void> abrirNftables(Vigia::Estado& e);

}  // namespace vigia
