#pragma once
// A value that can only be reached while holding its lock: the lock is taken by Travar, and the
// value is reached through what Travar returns, for as long as that lives.
//
//   auto estado = guardado.Travar();
//   estado->situacao = ...;

#include <mutex>
#include <optional>
#include <utility>

namespace tangerinad {

template <class T>
class Guardado {
 public:
  class Travado {
   public:
    T* operator->() { return valor_; }
    T& operator*() { return *valor_; }

   private:
    friend class Guardado;
    Travado(std::mutex& mu, T& valor) : trava_(mu), valor_(&valor) {}
    Travado(std::unique_lock<std::mutex> trava, T& valor) : trava_(std::move(trava)), valor_(&valor) {}
    std::unique_lock<std::mutex> trava_;
    T* valor_;
  };

  template <class... Args>
  explicit Guardado(Args&&... args) : valor_(std::forward<Args>(args)...) {}

  Travado Travar() { return Travado(mu_, valor_); }
  // The value when the lock is free right now; none when someone holds it.
  std::optional<Travado> TentarTravar() {
    std::unique_lock<std::mutex> trava(mu_, std::try_to_lock);
    if (!trava) return std::nullopt;
    return Travado(std::move(trava), valor_);
  }

 private:
  std::mutex mu_;
  T valor_;
};

}  // namespace tangerinad
