#pragma once
// The daemon's listening socket and the start-up pieces around it.

#include <sys/types.h>

#include <atomic>
#include <string>

#include "comum/caminhos.hpp"
#include "comum/comum.hpp"

namespace tangerinad {

inline constexpr const char* grupoDoSocket = "tangerina";
inline constexpr const char* arquivoDeGrupos = "/etc/group";

// A listening Unix socket that removes its file when closed, so that no socket is left behind
// by a failed start or an orderly stop.
class Ouvinte {
 public:
  Ouvinte(int descritor, std::string caminho);
  Ouvinte(const Ouvinte&) = delete;
  Ouvinte& operator=(const Ouvinte&) = delete;
  ~Ouvinte();

  // Accepts one connection (non-blocking, close-on-exec, numbered at or above FD_SETSIZE when
  // the limit of descriptors allows). After Fechar, fails with errOuvinteFechado; with none
  // waiting, fails with EAGAIN (the listener itself never blocks); with only low numbers left,
  // fails with EMFILE.
  comum::Resultado<int> Aceitar();
  // Safe to call from another task while the request loop waits, and more than once.
  void Fechar();

  const std::string& Caminho() const { return caminho_; }
  // What the request loop watches: the listener (readable when a connection waits) and a
  // descriptor that becomes readable once Fechar was called.
  int Descritor() const { return fd_.load(); }
  int Despertador() const { return despertador_; }

 private:
  std::atomic<int> fd_;
  std::atomic<bool> fechado_{false};
  std::string caminho_;
  int despertador_ = -1;
};

inline const comum::Erro errOuvinteFechado{"use of closed network connection"};

// Makes the listening socket at `caminho`: its directory, owner root and group "tangerina",
// mode 0660.
comum::Resultado<std::unique_ptr<Ouvinte>> escutar(const std::string& caminho);

// The numeric id of `nome`, looked up in /etc/group only (`arquivo` replaces it in tests).
comum::Resultado<gid_t> gidDoGrupo(const std::string& nome, const std::string& arquivo = arquivoDeGrupos);

// Tells systemd that the daemon is ready, when it asked to be told (NOTIFY_SOCKET).
void avisarSystemdPronto();

// The command line: -socket PATH. Exits with status 0 for -h and 2 for a bad option.
struct Opcoes {
  comum::Caminhos caminhos;  // the defaults, with the socket the command line names
};
Opcoes lerLinhaDeComando(int argc, char** argv);

}  // namespace tangerinad
