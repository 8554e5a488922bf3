#pragma once
// The one JSON codec of the program. A record declares its members once, next to its type:
//
//   inline auto MembrosJson(comum::json::Tipo<Conexao>) {
//     using namespace comum::json;
//     return std::tuple(Membro("endpoint", &Conexao::Endpoint),
//                       Membro("servidor", &Conexao::Servidor, OmitirVazio));
//   }
//
// and Decodificar/Codificar read and write it. Reading visits members in document order,
// matches names without regard to letter case (a later member wins, also when the two differ
// only in case), skips unknown members, lets null leave a field as it is (an optional one becomes
// empty), reads a \u escape of half a surrogate pair and bytes that are not UTF-8 inside strings
// as U+FFFD, and rejects the whole document for a value of the wrong type or anything but white
// space after the value.
// Writing follows the declared order, compact, with <, >, & and U+2028/U+2029 escaped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "comum/erro.hpp"

namespace comum::json {

// A parsed document that keeps members in document order, duplicates included.
struct Valor {
  enum class Tipo { Nulo, Booleano, Inteiro, Real, Texto, Lista, Objeto };
  Tipo tipo = Tipo::Nulo;
  bool booleano = false;
  std::int64_t inteiro = 0;
  double real = 0;
  std::string texto;
  std::vector<Valor> lista;
  std::vector<std::pair<std::string, Valor>> membros;

  static Valor Nulo() { return {}; }
  static Valor DeBooleano(bool b);
  static Valor DeInteiro(std::int64_t i);
  static Valor DeReal(double d);
  static Valor DeTexto(std::string s);
  static Valor Lista() { Valor v; v.tipo = Tipo::Lista; return v; }
  static Valor Objeto() { Valor v; v.tipo = Tipo::Objeto; return v; }
};

// Parses one JSON document; nesting deeper than ProfundidadeMaxima is refused.
inline constexpr int ProfundidadeMaxima = 512;
Resultado<Valor> Analisar(std::string_view documento);

// Compact text, or the indented form (two blanks, "key": value, no final line break).
std::string Escrever(const Valor& valor);
std::string EscreverIndentado(const Valor& valor);

// Tag for the record declarations found by argument-dependent lookup.
template <class T>
struct Tipo {};

inline constexpr bool OmitirVazio = true;

template <class R, class F>
struct MembroDe {
  std::string_view nome;
  F R::*campo;
  bool omitirVazio;
};
template <class R, class F>
constexpr MembroDe<R, F> Membro(std::string_view nome, F R::*campo, bool omitirVazio = false) {
  return {nome, campo, omitirVazio};
}

template <class T>
concept Registro = requires { MembrosJson(Tipo<T>{}); };

// How one C++ type maps to JSON. Specialise it for a type with a text form of its own.
template <class T>
struct Conversor;

Erro ErroDeTipo(std::string_view esperado, const Valor& obtido);
bool NomesIguais(std::string_view a, std::string_view b);

template <>
struct Conversor<std::string> {
  static Resultado<void> Ler(const Valor& v, std::string& d) {
    if (v.tipo != Valor::Tipo::Texto) return Falha(ErroDeTipo("texto", v));
    d = v.texto;
    return {};
  }
  static Valor Escrever(const std::string& s) { return Valor::DeTexto(s); }
  static bool Vazio(const std::string& s) { return s.empty(); }
};

template <>
struct Conversor<bool> {
  static Resultado<void> Ler(const Valor& v, bool& d) {
    if (v.tipo != Valor::Tipo::Booleano) return Falha(ErroDeTipo("verdadeiro ou falso", v));
    d = v.booleano;
    return {};
  }
  static Valor Escrever(bool b) { return Valor::DeBooleano(b); }
  static bool Vazio(bool b) { return !b; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Conversor<I> {
  static Resultado<void> Ler(const Valor& v, I& d) {
    if (v.tipo != Valor::Tipo::Inteiro || !cabe(v.inteiro)) return Falha(ErroDeTipo("número inteiro", v));
    d = static_cast<I>(v.inteiro);
    return {};
  }
  static Valor Escrever(I i) { return Valor::DeInteiro(static_cast<std::int64_t>(i)); }
  static bool Vazio(I i) { return i == 0; }

 private:
  static bool cabe(std::int64_t x) {
    if constexpr (std::is_signed_v<I>) {
      return std::in_range<I>(x);
    } else {
      return x >= 0 && std::in_range<I>(x);
    }
  }
};

template <>
struct Conversor<double> {
  static Resultado<void> Ler(const Valor& v, double& d) {
    if (v.tipo == Valor::Tipo::Inteiro) {
      d = static_cast<double>(v.inteiro);
    } else if (v.tipo == Valor::Tipo::Real) {
      d = v.real;
    } else {
      return Falha(ErroDeTipo("número", v));
    }
    return {};
  }
  static Valor Escrever(double x) { return Valor::DeReal(x); }
  static bool Vazio(double x) { return x == 0; }
};

template <>
struct Conversor<Valor> {
  static Resultado<void> Ler(const Valor& v, Valor& d) {
    d = v;
    return {};
  }
  static Valor Escrever(const Valor& v) { return v; }
  static bool Vazio(const Valor& v) { return v.tipo == Valor::Tipo::Nulo; }
};

// Absent (written as null, or left out when marked) or one value.
template <class T>
struct Conversor<std::optional<T>> {
  static Resultado<void> Ler(const Valor& v, std::optional<T>& d) {
    if (v.tipo == Valor::Tipo::Nulo) {
      d.reset();
      return {};
    }
    T novo{};
    if (d) novo = *d;  // a repeated object member merges into what is there
    auto r = Conversor<T>::Ler(v, novo);
    if (!r) return r;
    d = std::move(novo);
    return {};
  }
  static Valor Escrever(const std::optional<T>& o) { return o ? Conversor<T>::Escrever(*o) : Valor::Nulo(); }
  static bool Vazio(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Conversor<std::vector<T>> {
  static Resultado<void> Ler(const Valor& v, std::vector<T>& d) {
    if (v.tipo != Valor::Tipo::Lista) return Falha(ErroDeTipo("lista", v));
    d.clear();
    for (const Valor& item : v.lista) {
      T novo{};
      if (item.tipo != Valor::Tipo::Nulo) {
        auto r = Conversor<T>::Ler(item, novo);
        if (!r) return r;
      }
      d.push_back(std::move(novo));
    }
    return {};
  }
  static Valor Escrever(const std::vector<T>& lista) {
    Valor v = Valor::Lista();
    for (const T& item : lista) v.lista.push_back(Conversor<T>::Escrever(item));
    return v;
  }
  static bool Vazio(const std::vector<T>& lista) { return lista.empty(); }
};

// Map members are written in ascending key order; their keys are matched exactly.
template <class T>
struct Conversor<std::map<std::string, T>> {
  static Resultado<void> Ler(const Valor& v, std::map<std::string, T>& d) {
    if (v.tipo != Valor::Tipo::Objeto) return Falha(ErroDeTipo("objeto", v));
    for (const auto& [nome, item] : v.membros) {
      T novo{};
      if (item.tipo != Valor::Tipo::Nulo) {
        auto r = Conversor<T>::Ler(item, novo);
        if (!r) return r;
      }
      d[nome] = std::move(novo);
    }
    return {};
  }
  static Valor Escrever(const std::map<std::string, T>& mapa) {
    Valor v = Valor::Objeto();
    for (const auto& [nome, item] : mapa) v.membros.emplace_back(nome, Conversor<T>::Escrever(item));
    return v;
  }
  static bool Vazio(const std::map<std::string, T>& mapa) { return mapa.empty(); }
};

template <class T>
inline constexpr bool ehOpcional = false;
template <class T>
inline constexpr bool ehOpcional<std::optional<T>> = true;

template <Registro R>
struct Conversor<R> {
  static Resultado<void> Ler(const Valor& v, R& d) {
    if (v.tipo != Valor::Tipo::Objeto) return Falha(ErroDeTipo("objeto", v));
    auto membros = MembrosJson(Tipo<R>{});
    for (const auto& membro : v.membros) {
      Resultado<void> r;
      std::apply([&](const auto&... m) { (void)(lerSeFor(m, membro.first, membro.second, d, r) || ...); }, membros);
      if (!r) return Falha(Erro::Envolver("campo " + membro.first, r.error()));
    }
    return {};
  }
  static Valor Escrever(const R& registro) {
    Valor v = Valor::Objeto();
    auto membros = MembrosJson(Tipo<R>{});
    std::apply([&](const auto&... m) { (escrever(m, registro, v), ...); }, membros);
    return v;
  }
  static bool Vazio(const R&) { return false; }

 private:
  template <class F>
  static bool lerSeFor(const MembroDe<R, F>& m, const std::string& nome, const Valor& item, R& d,
                       Resultado<void>& r) {
    if (!NomesIguais(m.nome, nome)) return false;
    if (item.tipo != Valor::Tipo::Nulo) {
      r = Conversor<F>::Ler(item, d.*(m.campo));
    } else if constexpr (ehOpcional<F>) {
      // A later null takes back an earlier value: the last one wins, and null is "none".
      (d.*(m.campo)).reset();
    }
    return true;
  }
  template <class F>
  static void escrever(const MembroDe<R, F>& m, const R& registro, Valor& v) {
    const F& campo = registro.*(m.campo);
    if (m.omitirVazio && Conversor<F>::Vazio(campo)) return;
    v.membros.emplace_back(std::string(m.nome), Conversor<F>::Escrever(campo));
  }
};

// Reads a whole document into a fresh T.
template <class T>
Resultado<T> Decodificar(std::string_view documento) {
  auto valor = Analisar(documento);
  if (!valor) return Falha(valor.error());
  T destino{};
  if (valor->tipo == Valor::Tipo::Nulo) return destino;
  auto r = Conversor<T>::Ler(*valor, destino);
  if (!r) return Falha(r.error());
  return destino;
}

template <class T>
std::string Codificar(const T& valor) {
  return Escrever(Conversor<T>::Escrever(valor));
}

template <class T>
std::string CodificarIndentado(const T& valor) {
  return EscreverIndentado(Conversor<T>::Escrever(valor));
}

}  // namespace comum::json
