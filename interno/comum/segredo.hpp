#pragma once
// A secret held in memory (the device's private key): never copied, wiped when destroyed or
// moved from, and read only through a view, so no plain string outlives its use.

#include <string>
#include <string_view>

namespace comum {

// Overwrites the bytes of `texto` in a way the compiler may not drop, then empties it.
void Apagar(std::string& texto);

class Segredo {
 public:
  Segredo() = default;
  // Takes the bytes of `texto` and wipes what the caller held.
  explicit Segredo(std::string&& texto);
  Segredo(const Segredo&) = delete;
  Segredo& operator=(const Segredo&) = delete;
  Segredo(Segredo&& outro) noexcept;
  Segredo& operator=(Segredo&& outro) noexcept;
  ~Segredo() { Apagar(valor_); }

  std::string_view Ver() const { return valor_; }
  bool Vazio() const { return valor_.empty(); }
  void Limpar() { Apagar(valor_); }

 private:
  std::string valor_;
};

}  // namespace comum
