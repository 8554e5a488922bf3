#pragma once
// What watchers of the stream see: a copy of the connection's state kept beside the service's
// own, and the last changes as numbered lines. Whoever changes the state tells the publisher
// while still holding the state's lock, so the lines come in the order of the changes; the
// publisher only formats a line and wakes the request loop, which writes to the watchers at
// their own pace (acompanhantes.hpp). Nothing here ever waits for a watcher.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocolo/protocolo.hpp"
#include "transicoes.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

struct Estado;

// How many of the last lines are kept for watchers that have not taken them yet. A watcher
// further behind than this gets a line saying so and the whole state again.
inline constexpr std::size_t LinhasGuardadas = 256;

class Publicador {
 public:
  explicit Publicador(std::size_t linhasGuardadas = LinhasGuardadas);
  Publicador(const Publicador&) = delete;
  Publicador& operator=(const Publicador&) = delete;
  ~Publicador();

  // ---- Hooks, called where the state changes ----
  // After a move of the situation (`movimento`), holding the state's lock: the situation, the
  // problem and whether the machine is blocked, as `e` has them now.
  void Trocou(Movimento movimento, const Estado& e);
  // After a change of the blocked policy, holding the state's lock.
  void Mudou(const Estado& e);
  // A protection put back after another program changed it; `quem`, the programs that did,
  // when the kernel told.
  void Reparou(tunel::Protecao qual, const std::vector<std::string>& quem);
  // The way home moved: the server's route now leaves through `saida` via `gateway`.
  void RedeMudou(const std::string& saida, const std::string& gateway);
  // The settings were read again.
  void AjustesRelidos();
  // Anything else published from now on goes nowhere; waits up to `limite` for the request
  // loop to hand the watchers what they have not taken and close them.
  void Encerrar(std::chrono::milliseconds limite);

  // ---- For the request loop ----
  // Readable whenever something was published since Despertado() was last called.
  int Despertador() const { return despertador_; }
  void Despertado();
  // The whole state, numbered with the last change it includes.
  struct Retrato {
    std::uint64_t numero;
    std::string linha;
  };
  Retrato RetratoAgora(const std::string& modoDNS);
  // Appends the lines numbered from `desde` on to `destino` while it is shorter than `ate`;
  // the number of the next line not appended, or none when `desde` is no longer kept.
  std::optional<std::uint64_t> Copiar(std::uint64_t desde, std::string& destino, std::size_t ate);
  // The number the next change will have.
  std::uint64_t Proximo();
  bool Encerrando();
  // The loop handed over what it could and closed every watcher.
  void Encerrado();

 private:
  struct Retratado {
    protocolo::Situacao situacao = protocolo::Situacao::Desligado;
    std::string servidor;
    std::chrono::system_clock::time_point desde = std::chrono::system_clock::now();
    bool bloqueado = false;
    std::string problema;
  };
  // Holding mu_.
  void publicar(protocolo::Evento e);
  void atualizar(const Estado& e, std::optional<Movimento> movimento);

  std::mutex mu_;
  std::condition_variable encerrado_;
  bool encerrando_ = false;
  bool fechou_ = false;
  Retratado retrato_;
  std::uint64_t ultimo_ = 0;
  std::deque<std::string> linhas_;  // the last ones, numbered up to ultimo_
  const std::size_t capacidade_;
  const int despertador_;
};

// The text of the stream for a move and for a protection (tangerinad(8)); kept apart from the
// log's Portuguese so that a reworded message never changes a key.
const char* NomeNoFluxo(Movimento movimento);
const char* NomeNoFluxo(tunel::Protecao protecao);

}  // namespace tangerinad
