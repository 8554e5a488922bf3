#pragma once
// The one error type of the program. Failures are values: a text, optionally the error it
// wraps. Sentinels are recognised by identity and typed errors by type, through any number
// of wrappings, so a caller far up can still tell "no account" from "no network".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace comum {

class Erro {
 public:
  // A new error with its own identity; a sentinel is simply one kept in a constant.
  explicit Erro(std::string texto);

  // "frase: causa", keeping the cause reachable (the %w of the messages).
  static Erro Envolver(std::string_view frase, Erro causa);
  // Any text that already carries the cause's text where the message wants it.
  static Erro ComCausa(std::string texto, Erro causa);

  // An error that carries data; T needs `std::string Texto() const`.
  template <class T>
  static Erro De(T valor) {
    std::string texto = valor.Texto();
    return Erro(std::make_shared<const NoTipado<T>>(std::move(texto), std::move(valor)));
  }

  const std::string& Texto() const { return no_->texto; }
  // The wrapped error, or nullptr.
  const Erro* Causa() const { return no_->causa ? &*no_->causa : nullptr; }

  // Same identity (not same text): true for copies of one sentinel.
  bool MesmaIdentidade(const Erro& outro) const { return no_ == outro.no_; }

 private:
  struct No {
    std::string texto;
    std::shared_ptr<const Erro> causa;
    explicit No(std::string t, std::shared_ptr<const Erro> c = nullptr)
        : texto(std::move(t)), causa(std::move(c)) {}
    virtual ~No() = default;
  };
  template <class T>
  struct NoTipado : No {
    T valor;
    NoTipado(std::string t, T v) : No(std::move(t)), valor(std::move(v)) {}
  };

  explicit Erro(std::shared_ptr<const No> no) : no_(std::move(no)) {}

  template <class T>
  friend const T* como(const Erro& erro);

  std::shared_ptr<const No> no_;
};

// True when `erro` or any error it wraps is `alvo` itself.
bool eh(const Erro& erro, const Erro& alvo);

// The first typed error of type T in the chain, or nullptr.
template <class T>
const T* como(const Erro& erro) {
  for (const Erro* e = &erro; e != nullptr; e = e->Causa()) {
    if (auto* no = dynamic_cast<const Erro::NoTipado<T>*>(e->no_.get())) return &no->valor;
  }
  return nullptr;
}

template <class T>
using Resultado = std::expected<T, Erro>;
using Falha = std::unexpected<Erro>;

// Shorthand for the common `return Falhar("...")`.
inline Falha Falhar(std::string texto) { return Falha(Erro(std::move(texto))); }
inline Falha Falhar(const Erro& erro) { return Falha(erro); }

// The errno behind a failed system call, recognisable with como<CodigoDoSistema>.
struct CodigoDoSistema {
  int codigo;
  std::string Texto() const;  // the system's description ("No such file or directory")
};

// An error whose text is the system's description of errno `codigo`.
Erro ErroDoSistema(int codigo);
// "operacao alvo: system text", the form a failed system call on a path is reported in.
Erro ErroDoSistema(std::string_view operacao, std::string_view alvo, int codigo);

}  // namespace comum
