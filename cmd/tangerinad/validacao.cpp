#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "parametros.hpp"

namespace tangerinad {

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool temControle(std::string_view texto) {
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const auto c = static_cast<unsigned char>(texto[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < texto.size()) {
      const auto d = static_cast<unsigned char>(texto[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// A WireGuard public key: 32 bytes in standard base64, 43 characters of the alphabet and one
// '='. Nothing else fits in a WireGuard file's line or a `wg` argument as one key.
bool ehChavePublica(std::string_view chave) {
  constexpr std::string_view alfabeto = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (chave.size() != 44 || chave[43] != '=') return false;
  return chave.substr(0, 43).find_first_not_of(alfabeto) == std::string_view::npos;
}

}  // namespace

comum::Resultado<ConexaoValidada> validarConexao(const protocolo::Conexao& c) {
  const std::pair<const char*, const std::string*> campos[] = {
      {"chave_publica_servidor", &c.ChavePublicaServidor},
      {"endpoint", &c.Endpoint},
      {"endereco_interno", &c.EnderecoInterno},
      {"resolvedor", &c.Resolvedor},
      {"servidor", &c.Servidor},
  };
  for (const auto& [nome, valor] : campos) {
    if (temControle(*valor)) return comum::Falhar(fmt::format("o campo {} tem um caractere de controle", nome));
  }
  if (!ehChavePublica(c.ChavePublicaServidor)) {
    return comum::Falhar(fmt::format("a chave pública do servidor {} não é uma chave WireGuard",
                                     comum::citarInicio(c.ChavePublicaServidor)));
  }
  auto resolvedor = comum::LerEndereco(c.Resolvedor);
  if (!resolvedor) {
    return comum::Falhar(fmt::format("o resolvedor {} não é um endereço IP", comum::citarInicio(c.Resolvedor)));
  }
  auto enderecos = comum::LerListaDeEnderecos(c.EnderecoInterno);
  if (!enderecos) {
    return comum::Falhar(fmt::format("o endereço interno {} não é uma lista de endereços IP",
                                     comum::citarInicio(c.EnderecoInterno)));
  }
  // Each one is an `ip address add` run as root.
  if (enderecos->size() > MaximoDeEnderecosInternos) {
    return comum::Falhar(fmt::format("o endereço interno tem {} endereços; o máximo é {}", enderecos->size(),
                                     MaximoDeEnderecosInternos));
  }
  auto endpoint = comum::LerEndpoint(c.Endpoint);
  if (!endpoint) return comum::Falha(endpoint.error());
  return ConexaoValidada{c, std::move(*endpoint), std::move(*enderecos), std::move(*resolvedor)};
}

}  // namespace tangerinad
