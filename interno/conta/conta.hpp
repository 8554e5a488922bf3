#pragma once
// The signed-in account of the user who runs the client: one small JSON file, conta.json, in
// the user's configuration directory. It holds a bearer token, so it is readable by its owner
// only.

#include <string>
#include <string_view>
#include <tuple>

#include "comum/comum.hpp"
#include "comum/tempo.hpp"

namespace conta {

// No usable account file: missing, not JSON, or without a token.
inline const comum::Erro ErrSemConta{"sem conta neste computador"};

struct Guardada {
  std::string Token;
  std::string Email;
  comum::Instante ExpiraEm;  // zero time when the API's value did not parse
  std::string AparelhoID;    // empty until this computer is registered
};
inline auto MembrosJson(comum::json::Tipo<Guardada>) {
  using comum::json::Membro;
  return std::tuple(Membro("token", &Guardada::Token), Membro("email", &Guardada::Email),
                    Membro("expira_em", &Guardada::ExpiraEm),
                    Membro("aparelho_id", &Guardada::AparelhoID, comum::json::OmitirVazio));
}

// $XDG_CONFIG_HOME/tangerina, else $HOME/.config/tangerina (joined and cleaned).
comum::Resultado<std::string> Diretorio();

// The stored account, or ErrSemConta; other read failures pass through unchanged.
comum::Resultado<Guardada> Ler();
// Writes conta.json.novo (0600) and renames it over conta.json; the directory is made 0700 when
// missing. Concurrent writers are serialised, so the file is always one whole record.
comum::Resultado<void> Gravar(const Guardada& conta);
// Removes conta.json; a missing file is fine.
comum::Resultado<void> Apagar();

// The account in the bytes of a conta.json, or ErrSemConta when they hold no usable one.
comum::Resultado<Guardada> Decodificar(std::string_view conteudo);
// The exact bytes Gravar writes.
std::string Codificar(const Guardada& conta);

}  // namespace conta
