#pragma once
// Tear-downs that share one run. A "desconectar" accepted while another waits for its turn, with
// no other operation accepted in between, would only repeat it on a machine that the first has
// just taken down: it waits for that one and gives its answer, so a burst of them costs one
// tear-down, not one each, and a "conectar" behind them waits for that one only. The request
// loop joins a request without a thread when it can (JuntarConexao): the tear-down answers it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "protocolo/protocolo.hpp"

namespace tangerinad {

class Desconexoes {
  // A connection the loop joined: its descriptor, and when its answer must be written by.
  struct Juntada {
    int conexao;
    std::chrono::steady_clock::time_point prazo;
  };

 public:
  // The tear-down a request runs itself. Others may join it until Comecar; destroying it
  // without Terminar gives those an exception instead of an answer.
  class Propria {
   public:
    Propria(Propria&& outra) noexcept;
    Propria& operator=(Propria&&) = delete;
    ~Propria();

    // Holding the turn now: a request from here on runs a tear-down of its own.
    void Comecar();
    // The answer, for this request and every one that joined it.
    void Terminar(const protocolo::Resposta& resposta);

   private:
    friend class Desconexoes;
    Propria(Desconexoes& dono, std::uint64_t geracao);
    Desconexoes* dono_;
    std::uint64_t geracao_;
    std::promise<protocolo::Resposta> promessa_;
    std::shared_ptr<std::vector<Juntada>> juntadas_ = std::make_shared<std::vector<Juntada>>();
  };

  // The answer of the tear-down still waiting for its turn, when `geracaoAtual()` (the count of
  // accepted operations) is still the one it opened; otherwise `abrir()` opens a new one and
  // returns its count. Both run under this object's lock, so no two requests open at once.
  std::variant<std::shared_future<protocolo::Resposta>, Propria> JuntarOuAbrir(
      const std::function<std::uint64_t()>& geracaoAtual, const std::function<std::uint64_t()>& abrir);

  // For the request loop, which must never wait: joins the connection of a "desconectar" to the
  // tear-down still waiting, taking the descriptor, when the lock is free and
  // `geracaoAtual()` (nullopt when it cannot be read at once) is still the count it opened. The
  // tear-down writes the answer when it ends (the connection closes unanswered if it fails).
  // False, the descriptor still the caller's, when there is none to join.
  bool JuntarConexao(const std::function<std::optional<std::uint64_t>()>& geracaoAtual, int conexao,
                     std::chrono::steady_clock::time_point prazo);

 private:
  struct Esperando {
    std::uint64_t geracao;
    std::shared_future<protocolo::Resposta> resposta;
    std::shared_ptr<std::vector<Juntada>> juntadas;
  };
  std::mutex mu_;
  std::optional<Esperando> esperando_;
};

}  // namespace tangerinad
