#pragma once
// The shapes of the API's answers that have no public record of their own, and the judging of
// a failure status. Kept apart from the transport so they can be exercised on raw bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/api.hpp"

namespace api::respostas {

struct Pais {
  std::string Pais;
  std::vector<Servidor> Cidades;
};
inline auto MembrosJson(comum::json::Tipo<Pais>) {
  using comum::json::Membro;
  return std::tuple(Membro("pais", &Pais::Pais), Membro("cidades", &Pais::Cidades));
}

struct Servidores {
  std::vector<Pais> Paises;
};
inline auto MembrosJson(comum::json::Tipo<Servidores>) {
  return std::tuple(comum::json::Membro("paises", &Servidores::Paises));
}

struct Aparelhos {
  std::vector<Aparelho> Lista;
};
inline auto MembrosJson(comum::json::Tipo<Aparelhos>) {
  return std::tuple(comum::json::Membro("aparelhos", &Aparelhos::Lista));
}

struct Sessao {
  std::string Token;
  std::string ExpiraEm;
};
inline auto MembrosJson(comum::json::Tipo<Sessao>) {
  using comum::json::Membro;
  return std::tuple(Membro("token", &Sessao::Token), Membro("expiraEm", &Sessao::ExpiraEm));
}

struct Registro {
  std::string ID;
};
inline auto MembrosJson(comum::json::Tipo<Registro>) {
  return std::tuple(comum::json::Membro("id", &Registro::ID));
}

// The list of countries flattened into servers, each taking its country's code when it has none.
std::vector<Servidor> Achatar(const Servidores& resposta);

// The error kind for a status from 400 up and the (possibly cut) body that came with it.
comum::Erro ErroDoStatus(std::int64_t status, std::string_view corpo);

}  // namespace api::respostas
