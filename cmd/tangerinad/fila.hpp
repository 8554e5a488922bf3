#pragma once
// The lock of the work on the machine. Bring-up, tear-down, the recovery at start-up, the resume
// and the tear-down before a stop each run whole, one after another, so their `ip`, `wg` and DNS
// commands never interleave. Unlike a plain mutex it serves operations in the order they drew a
// number: a "desconectar" accepted during a bring-up runs right after it, never before a
// "conectar" accepted later.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tangerinad {

class Fila {
 public:
  // A place in the line. Destroying it gives the turn to the next number, waiting for its own
  // turn first when it never did, so a number that is drawn is always served.
  class Bilhete {
   public:
    Bilhete() = default;
    Bilhete(Bilhete&& outro) noexcept;
    Bilhete& operator=(Bilhete&& outro) noexcept;
    Bilhete(const Bilhete&) = delete;
    Bilhete& operator=(const Bilhete&) = delete;
    ~Bilhete();

    // Returns once every earlier number has been served; from then on this one holds the turn.
    void Esperar();
    // Keeps the turn for good: for the tear-down before the process ends, after which nothing
    // may start on the machine.
    void Reter() { retido_ = true; }

   private:
    friend class Fila;
    void devolver();

    Fila* fila_ = nullptr;
    std::uint64_t numero_ = 0;
    bool esperou_ = false;
    bool retido_ = false;
  };

  // Draws the next number. Callers that tie their place to a change of the situation draw it
  // while holding the service's state lock, so the two orders agree.
  Bilhete Senha();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t emitidos_ = 0;
  std::uint64_t servidos_ = 0;
};

}  // namespace tangerinad
