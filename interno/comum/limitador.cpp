/*
 * Decides whether an attempt may be made from two independent limits: a sliding window of past
 * repairs and a pause after failures. Callers pass the time in, and it must not go backwards,
 * since expired entries are dropped from the front only.
 */
#include "comum/limitador.hpp"

#include <algorithm>

namespace comum {

void Limitador::esquecer(Instante agora) {
  if (regra_.Janela.count() == 0) {
    feitos_.clear();
    return;
  }
  while (!feitos_.empty() && agora - feitos_.front() >= regra_.Janela) feitos_.pop_front();
}

bool Limitador::JanelaLivre(Instante agora) {
  esquecer(agora);
  return feitos_.size() < regra_.Vezes;
}

bool Limitador::Pode(Instante agora) { return agora >= ate_ && JanelaLivre(agora); }

void Limitador::Feito(Instante agora) {
  esquecer(agora);
  if (regra_.Janela.count() > 0) feitos_.push_back(agora);
  pausa_ = std::chrono::milliseconds{0};
  ate_ = {};
}

void Limitador::Adiar(Instante agora) {
  // With the default rule the pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds.
  pausa_ = pausa_.count() == 0 ? regra_.PausaInicial : std::min(pausa_ * 2, regra_.PausaMaxima);
  ate_ = agora + pausa_;
}

std::optional<Limitador::Instante> Limitador::Proxima(Instante agora) {
  esquecer(agora);
  std::optional<Instante> quando;
  if (agora < ate_) quando = ate_;
  if (feitos_.size() >= regra_.Vezes) {
    // Room comes back when the oldest repair that fills the window leaves it.
    const Instante livre = feitos_[feitos_.size() - regra_.Vezes] + regra_.Janela;
    // Both limits must have passed, so the later instant counts.
    quando = quando ? std::max(*quando, livre) : livre;
  }
  return quando;
}

}  // namespace comum
