#include <arpa/inet.h>

#include <charconv>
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

bool ehIPv4(const std::string& texto) {
  in_addr a{};
  return ::inet_pton(AF_INET, texto.c_str(), &a) == 1;
}

bool ehIPv6(const std::string& texto) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, texto.c_str(), &a) == 1;
}

std::string_view semBrancos(std::string_view texto) {
  while (!texto.empty() && texto.front() == ' ') texto.remove_prefix(1);
  while (!texto.empty() && texto.back() == ' ') texto.remove_suffix(1);
  return texto;
}

// "10.0.0.2", "10.0.0.2/32", "fd00::2/128": an address, optionally a prefix length in range.
bool ehEnderecoComPrefixo(std::string_view item) {
  const auto barra = item.find('/');
  const std::string endereco(item.substr(0, barra));
  int limite = 0;
  if (ehIPv4(endereco)) {
    limite = 32;
  } else if (ehIPv6(endereco)) {
    limite = 128;
  } else {
    return false;
  }
  if (barra == std::string_view::npos) return true;
  const std::string_view prefixo = item.substr(barra + 1);
  // `ip` reads a length with a leading zero as octal ("/032" is a /26) or refuses it ("/08"):
  // only plain decimal is let through, so the length checked is the length used.
  if (prefixo.empty() || prefixo.size() > 3 || (prefixo.size() > 1 && prefixo.front() == '0')) return false;
  int valor = -1;
  auto [fim, erro] = std::from_chars(prefixo.data(), prefixo.data() + prefixo.size(), valor);
  return erro == std::errc() && fim == prefixo.data() + prefixo.size() && valor >= 0 && valor <= limite;
}

bool ehListaDeEnderecos(std::string_view lista) {
  for (;;) {
    const auto virgula = lista.find(',');
    if (!ehEnderecoComPrefixo(semBrancos(lista.substr(0, virgula)))) return false;
    if (virgula == std::string_view::npos) return true;
    lista.remove_prefix(virgula + 1);
  }
}

}  // namespace

comum::Resultado<void> validarConexao(const protocolo::Conexao& c) {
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
  if (!ehIPv4(c.Resolvedor) && !ehIPv6(c.Resolvedor)) {
    return comum::Falhar(fmt::format("o resolvedor {} não é um endereço IP", comum::citar(c.Resolvedor)));
  }
  if (!ehListaDeEnderecos(c.EnderecoInterno)) {
    return comum::Falhar(
        fmt::format("o endereço interno {} não é uma lista de endereços IP", comum::citar(c.EnderecoInterno)));
  }
  return {};
}

}  // namespace tangerinad
