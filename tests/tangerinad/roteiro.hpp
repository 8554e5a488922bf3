#pragma once
// A scripted source of news for the connection's watch: the test hands it one batch at a time,
// waits until the watch has handled it, and reads when the watch asked to be woken. Paired with
// a machine that records and a clock the test moves, the watch's policy runs in-process and
// without waiting.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vigia/vigia.hpp"

namespace teste {

class Roteiro {
 public:
  using Instante = std::chrono::steady_clock::time_point;

  // The source to hand the service (through Maquina::abrirVigia); the script stays the test's.
  std::unique_ptr<vigia::Fonte> Fonte() { return std::make_unique<FonteRoteirizada>(estado_); }

  // Hands `o` to the watch and waits until it was handled; false when the watch is not (or no
  // longer) running, or took more than a few seconds.
  bool Entregar(vigia::Ocorrencias o) {
    std::unique_lock trava(estado_->mu);
    if (!estado_->cv.wait_for(trava, std::chrono::seconds(5), [&] { return estado_->rodando || estado_->terminou; })) {
      return false;
    }
    if (estado_->terminou) return false;
    const auto pedido = ++estado_->entregues;
    estado_->fila.push_back(std::move(o));
    estado_->cv.notify_all();
    return estado_->cv.wait_for(trava, std::chrono::seconds(5),
                                [&] { return estado_->tratados >= pedido || estado_->terminou; }) &&
           estado_->tratados >= pedido;
  }
  // The batch with only `Despertado`, as the source sends when the asked-for moment comes.
  bool Despertar() {
    vigia::Ocorrencias o;
    o.Despertado = true;
    return Entregar(std::move(o));
  }
  // When the watch last asked to be woken; none when it never did since EsquecerPedido.
  std::optional<Instante> Pedido() {
    std::lock_guard trava(estado_->mu);
    return estado_->despertar;
  }
  // The same, waiting a few seconds for the watch's task to ask.
  std::optional<Instante> EsperarPedido() {
    std::unique_lock trava(estado_->mu);
    estado_->cv.wait_for(trava, std::chrono::seconds(5), [&] { return estado_->despertar.has_value(); });
    return estado_->despertar;
  }
  void EsquecerPedido() {
    std::lock_guard trava(estado_->mu);
    estado_->despertar.reset();
  }
  // Whether the watch's loop ended (it was stopped or overtaken).
  bool Terminou(std::chrono::milliseconds limite = std::chrono::seconds(5)) {
    std::unique_lock trava(estado_->mu);
    return estado_->cv.wait_for(trava, limite, [&] { return estado_->terminou; });
  }

 private:
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<vigia::Ocorrencias> fila;
    std::size_t entregues = 0;
    std::size_t tratados = 0;
    bool rodando = false;
    bool parado = false;
    bool terminou = false;
    std::optional<Instante> despertar;
  };

  class FonteRoteirizada final : public vigia::Fonte {
   public:
    explicit FonteRoteirizada(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    const std::vector<std::string>& Avisos() const override { return avisos_; }
    void Rodar(const std::function<bool(const vigia::Ocorrencias&)>& ao) override {
      std::unique_lock trava(e_->mu);
      e_->rodando = true;
      e_->cv.notify_all();
      for (;;) {
        e_->cv.wait(trava, [&] { return e_->parado || !e_->fila.empty(); });
        if (e_->parado) break;
        vigia::Ocorrencias o = std::move(e_->fila.front());
        e_->fila.pop_front();
        trava.unlock();
        const bool segue = ao(o);
        trava.lock();
        ++e_->tratados;
        e_->cv.notify_all();
        if (!segue) break;
      }
      e_->terminou = true;
      e_->cv.notify_all();
    }
    void Parar() override {
      std::lock_guard trava(e_->mu);
      e_->parado = true;
      e_->cv.notify_all();
    }
    bool Parado() const override {
      std::lock_guard trava(e_->mu);
      return e_->parado;
    }
    void Despertar(Instante quando) override {
      std::lock_guard trava(e_->mu);
      e_->despertar = quando;
      e_->cv.notify_all();
    }

   private:
    std::shared_ptr<Estado> e_;
    std::vector<std::string> avisos_;
  };

  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
};

}  // namespace teste
