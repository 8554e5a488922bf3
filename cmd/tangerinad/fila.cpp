/*
 * Serves tickets in number order: each draws from emitidos_, waits until servidos_ is one below
 * its number, and stores that number there on release.
 */
#include "fila.hpp"

#include <utility>

namespace tangerinad {

Fila::Bilhete Fila::Senha() {
  std::lock_guard trava(mu_);
  Bilhete b;
  b.fila_ = this;
  b.numero_ = ++emitidos_;
  return b;
}

Fila::Bilhete::Bilhete(Bilhete&& outro) noexcept
    : fila_(std::exchange(outro.fila_, nullptr)),
      numero_(outro.numero_),
      esperou_(outro.esperou_),
      retido_(outro.retido_) {}

Fila::Bilhete& Fila::Bilhete::operator=(Bilhete&& outro) noexcept {
  if (this != &outro) {
    // The overwritten ticket finishes its turn first, since a number never served would block the
    // later ones.
    devolver();
    fila_ = std::exchange(outro.fila_, nullptr);
    numero_ = outro.numero_;
    esperou_ = outro.esperou_;
    retido_ = outro.retido_;
  }
  return *this;
}

Fila::Bilhete::~Bilhete() {
  devolver();
}

void Fila::Bilhete::Esperar() {
  if (fila_ == nullptr || esperou_) return;
  std::unique_lock trava(fila_->mu_);
  // Number 1 passes at once, as servidos_ starts at 0.
  fila_->cv_.wait(trava, [this] { return fila_->servidos_ + 1 == numero_; });
  esperou_ = true;
}

void Fila::Bilhete::devolver() {
  if (fila_ == nullptr || retido_) return;
  // Skipping the wait would let a later number run while an earlier one still works.
  Esperar();
  {
    std::lock_guard trava(fila_->mu_);
    fila_->servidos_ = numero_;
  }
  // Wakes all waiters: notify_one could pick one whose number is not next, stalling the line.
  fila_->cv_.notify_all();
  fila_ = nullptr;
}

}  // namespace tangerinad
