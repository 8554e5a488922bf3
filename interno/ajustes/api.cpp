// The service's URL read once into a host and a port: the firewall lets exactly that host's
// addresses and that port through, so the text must mean one thing to the daemon's lookup and
// to the client's HTTP library alike.

#include <charconv>

#include <fmt/format.h>

#include "ajustes/ajustes.hpp"
#include "comum/api_padrao.hpp"

namespace ajustes {

namespace {

bool letraOuDigito(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name as a resolver reads it: labels of letters, digits and inner hyphens, at most 63
// bytes each and 253 in all. The last label is not all digits, or "1.2.3" would be taken for an
// address by some readers and for a name by others.
bool nomeValido(std::string_view nome) {
  if (nome.empty() || nome.size() > 253) return false;
  std::string_view ultimo;
  std::size_t inicio = 0;
  while (inicio <= nome.size()) {
    const auto ponto = nome.find('.', inicio);
    const std::string_view rotulo = nome.substr(inicio, ponto == std::string_view::npos ? nome.npos : ponto - inicio);
    if (rotulo.empty() || rotulo.size() > 63 || rotulo.front() == '-' || rotulo.back() == '-') return false;
    for (char c : rotulo) {
      if (!letraOuDigito(c) && c != '-') return false;
    }
    ultimo = rotulo;
    if (ponto == std::string_view::npos) break;
    inicio = ponto + 1;
  }
  return ultimo.find_first_not_of("0123456789") != std::string_view::npos;
}

// ":8443": decimal digits only, 1 to 65535.
std::optional<std::uint16_t> lerPorta(std::string_view texto) {
  if (!texto.starts_with(':')) return std::nullopt;
  texto.remove_prefix(1);
  if (texto.empty() || texto.size() > 5 || texto.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned porta = 0;
  std::from_chars(texto.data(), texto.data() + texto.size(), porta);
  if (porta == 0 || porta > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(porta);
}

}  // namespace

std::optional<comum::Endereco> EnderecoDaApi::Literal() const {
  auto e = comum::LerEndereco(Host);
  if (!e) return std::nullopt;
  return *e;
}

comum::Resultado<EnderecoDaApi> LerApi(std::string_view url) {
  const auto recusar = [&] {
    return comum::Falhar(fmt::format("{} não é um endereço http(s) utilizável", comum::citar(url)));
  };
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '?' || c == '#' || c == '\\') return recusar();
  }
  std::uint16_t portaDoEsquema = 0;
  std::string_view resto = url;
  if (resto.starts_with("https://")) {
    portaDoEsquema = 443;
    resto.remove_prefix(8);
  } else if (resto.starts_with("http://")) {
    portaDoEsquema = 80;
    resto.remove_prefix(7);
  } else {
    return recusar();
  }
  const auto barra = resto.find('/');
  const std::string_view autoridade = resto.substr(0, barra);
  if (autoridade.find('@') != std::string_view::npos) return recusar();

  EnderecoDaApi api;
  api.Porta = portaDoEsquema;
  // An IPv6 host comes in brackets, with a port or without; anything else has no colon but
  // the one before its port.
  const bool emColchetes = autoridade.starts_with('[');
  const auto fimDoHost = emColchetes ? autoridade.find(']') : autoridade.find(':');
  std::string_view host = autoridade.substr(0, fimDoHost);
  if (emColchetes) {
    if (fimDoHost == std::string_view::npos) return recusar();
    host.remove_prefix(1);
  }
  const std::size_t depoisDoHost =
      fimDoHost == std::string_view::npos ? autoridade.size() : fimDoHost + (emColchetes ? 1 : 0);
  if (depoisDoHost < autoridade.size()) {
    auto porta = lerPorta(autoridade.substr(depoisDoHost));
    if (!porta) return recusar();
    api.Porta = *porta;
  }
  auto literal = comum::LerEndereco(host);
  if (emColchetes) {
    if (!literal || host.find(':') == std::string_view::npos) return recusar();
    api.Host = literal->texto;
  } else if (literal) {
    api.Host = literal->texto;
  } else {
    if (!nomeValido(host)) return recusar();
    api.Host = comum::Minusculas(host);
  }
  api.Url = std::string(url);
  while (api.Url.ends_with('/')) api.Url.pop_back();
  return api;
}

EnderecoDaApi ApiPadrao() {
  // The built-in URL is ours and always reads; a failure here is a broken build.
  return *LerApi(comum::UrlDaApi);
}

}  // namespace ajustes
