#pragma once
// The watcher's descriptors, shared by the files that each follow one kind of event.

#include <chrono>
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

// systemd-resolved's name on the system bus; a new owner means it (re)started.
inline constexpr const char* NomeDoResolved = "org.freedesktop.resolve1";

struct Vigia::Estado {
  mnl_socket* rede = nullptr;
  int inotify = -1;
  std::map<int, std::string> diretorios;  // inotify watch -> directory
  std::vector<std::string> arquivos;      // the watched full paths
  sd_bus* barramento = nullptr;
  sd_bus_slot* assinatura = nullptr;
  bool resolvedVoltou = false;  // set by the bus callback, taken by lerBarramento
  int parar = -1;               // eventfd written by Parar
  mnl_socket* nftables = nullptr;
  std::optional<TabelaNft> tabela;
  bool transacaoAberta = false;  // changes to the table seen, their NEWGEN not yet
  std::vector<std::string> mudancasDaTransacao;  // ...and what they were
  std::chrono::milliseconds intervalo{0};
  std::chrono::steady_clock::time_point proximoTique;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool parado = false;

  bool segueAlgo() const {
    return rede != nullptr || inotify >= 0 || barramento != nullptr || nftables != nullptr || intervalo.count() > 0;
  }

  ~Estado();
};

// Connects to the system bus and subscribes to changes of resolved's owner. On failure the
// state is left without a bus and the reason comes back.
comum::Resultado<void> abrirBarramento(Vigia::Estado& e);
void fecharBarramento(Vigia::Estado& e);

// Joins the kernel's nftables group; on failure the state is left without it.
comum::Resultado<void> abrirNftables(Vigia::Estado& e);

}  // namespace vigia
