#pragma once
// How often a repair may be made. Two programs fighting over one thing of ours (the firewall's
// table, the resolver file) must not make either spin, and something that keeps failing (a
// tunnel that cannot be raised) must be tried again less and less often. One type serves every
// protection the watch keeps: at most `Vezes` repairs within `Janela`, and after a failure a
// pause that doubles up to `PausaMaxima`. It never sleeps: it says when the next attempt may
// be, and the caller's loop wakes up then.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace comum {

class Limitador {
 public:
  using Relogio = std::chrono::steady_clock;
  using Instante = Relogio::time_point;

  struct Regra {
    std::size_t Vezes = SIZE_MAX;                     // repairs allowed within the window
    std::chrono::milliseconds Janela{0};              // zero: no window
    std::chrono::milliseconds PausaInicial{1000};     // the first pause after a failure
    std::chrono::milliseconds PausaMaxima{60000};     // where the doubling stops
  };

  explicit Limitador(Regra regra) : regra_(regra) {}

  // Whether an attempt may be made at `agora`: no pause running and room in the window.
  bool Pode(Instante agora);
  // Whether the window alone has room at `agora` (the pause aside).
  bool JanelaLivre(Instante agora);
  // A repair was made: it counts in the window, and the pause starts over.
  void Feito(Instante agora);
  // An attempt failed (or must wait): the next one comes after a pause, twice the last one.
  void Adiar(Instante agora);
  // When the next attempt may be, when it is limited at all.
  std::optional<Instante> Proxima(Instante agora);
  // The current pause; zero when none.
  std::chrono::milliseconds Pausa() const { return pausa_; }
  // Repairs counted in the window as of the last call.
  std::size_t Contadas() const { return feitos_.size(); }

 private:
  void esquecer(Instante agora);

  Regra regra_;
  std::deque<Instante> feitos_;
  std::chrono::milliseconds pausa_{0};
  Instante ate_{};
};

}  // namespace comum
