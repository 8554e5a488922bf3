#include "comum/rede.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace comum {

const Erro ErrFormatoDoEndpoint{"endereço do servidor em formato inesperado"};

namespace {

// Decimal digits only, no sign, at most five of them and at most `maximo`.
std::optional<unsigned> numeroDecimal(std::string_view texto, unsigned maximo) {
  if (texto.empty() || texto.size() > 5) return std::nullopt;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned valor = 0;
  std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  if (valor > maximo) return std::nullopt;
  return valor;
}

// A host name as DNS writes it: at most 253 characters (a final dot aside), labels of 1 to 63
// letters, digits and hyphens, none starting with a hyphen. Anything else would reach the
// resolver, or a program's arguments, as something other than a name.
bool ehNomeDeHost(std::string_view nome) {
  if (!nome.empty() && nome.back() == '.') nome.remove_suffix(1);
  if (nome.empty() || nome.size() > 253) return false;
  for (;;) {
    const auto ponto = nome.find('.');
    const std::string_view rotulo = nome.substr(0, ponto);
    if (rotulo.empty() || rotulo.size() > 63 || rotulo.front() == '-') return false;
    for (char c : rotulo) {
      const bool valido = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!valido) return false;
    }
    if (ponto == std::string_view::npos) return true;
    nome.remove_prefix(ponto + 1);
  }
}

std::string_view semBrancos(std::string_view texto) {
  while (!texto.empty() && texto.front() == ' ') texto.remove_prefix(1);
  while (!texto.empty() && texto.back() == ' ') texto.remove_suffix(1);
  return texto;
}

}  // namespace

std::string Endereco::ComPorta(std::uint16_t porta) const {
  return V6() ? fmt::format("[{}]:{}", texto, porta) : fmt::format("{}:{}", texto, porta);
}

Resultado<Endereco> LerEndereco(std::string_view texto) {
  const auto recusar = [&] { return Falhar(fmt::format("{} não é um endereço IP", citarInicio(texto))); };
  if (texto.empty() || texto.size() >= INET6_ADDRSTRLEN) return recusar();
  const std::string copia(texto);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copia.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return Endereco{Familia::IPv4, buf};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copia.c_str(), &v6) != 1) return recusar();
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return Endereco{Familia::IPv4, buf};
  }
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return Endereco{Familia::IPv6, buf};
}

Resultado<std::vector<EnderecoComPrefixo>> LerListaDeEnderecos(std::string_view lista) {
  const auto recusar = [&] { return Falhar(fmt::format("{} não é uma lista de endereços IP", citarInicio(lista))); };
  std::vector<EnderecoComPrefixo> itens;
  std::string_view resto = lista;
  for (;;) {
    const auto virgula = resto.find(',');
    const std::string_view item = semBrancos(resto.substr(0, virgula));
    const auto barra = item.find('/');
    auto endereco = LerEndereco(item.substr(0, barra));
    if (!endereco) return recusar();
    EnderecoComPrefixo e{*endereco, std::nullopt, std::string(item)};
    if (barra != std::string_view::npos) {
      const std::string_view texto = item.substr(barra + 1);
      auto prefixo = numeroDecimal(texto, static_cast<unsigned>(endereco->Bits()));
      if (!prefixo || (texto.size() > 1 && texto.front() == '0')) return recusar();
      e.prefixo = static_cast<int>(*prefixo);
    }
    // An IPv4-mapped address is judged as IPv4, so `ip` gets it written as IPv4 too: its IPv6
    // spelling would go to the other family's table.
    if (!endereco->V6() && item.substr(0, barra).find(':') != std::string_view::npos) {
      e.texto = e.prefixo ? fmt::format("{}/{}", endereco->texto, *e.prefixo) : endereco->texto;
    }
    itens.push_back(std::move(e));
    if (virgula == std::string_view::npos) return itens;
    resto.remove_prefix(virgula + 1);
  }
}

std::optional<Endereco> Endpoint::Literal() const {
  auto e = LerEndereco(host);
  if (!e) return std::nullopt;
  return *e;
}

std::string Endpoint::Texto() const {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, porta) : fmt::format("[{}]:{}", host, porta);
}

Resultado<Endpoint> LerEndpoint(std::string_view texto) {
  const auto recusar = [] { return Falha(ErrFormatoDoEndpoint); };
  const auto doisPontos = texto.rfind(':');
  if (doisPontos == std::string_view::npos) return recusar();
  std::string_view host = texto.substr(0, doisPontos);
  std::optional<Endereco> literal;
  if (!host.empty() && host.front() == '[') {
    // The bracket closes right before the port: "[2001:db8::7]:51820". Only an address goes in
    // brackets.
    if (host.size() < 2 || host.back() != ']') return recusar();
    host = host.substr(1, host.size() - 2);
    auto e = LerEndereco(host);
    if (!e) return recusar();
    literal = *e;
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed IPv6 address: which colon ends it is anyone's guess.
    return recusar();
  } else if (auto e = LerEndereco(host)) {
    literal = *e;
  } else if (!ehNomeDeHost(host)) {
    return recusar();
  }
  auto porta = numeroDecimal(texto.substr(doisPontos + 1), 65535);
  if (!porta || *porta == 0) return recusar();
  // An IPv4-mapped address goes on as the IPv4 address it is.
  const bool mapeado = literal && !literal->V6() && host.find(':') != std::string_view::npos;
  return Endpoint{mapeado ? literal->texto : std::string(host), static_cast<std::uint16_t>(*porta)};
}

}  // namespace comum
