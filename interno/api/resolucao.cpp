/*
 * Reduces a URL to the host and port it leads to, and writes a CURLOPT_RESOLVE entry from such a
 * pair and a list of addresses. Cliente::FixarEnderecos compares two results of DestinoDe and
 * calls Entrada only when they are equal.
 */
#include "api/resolucao.hpp"

#include <fmt/format.h>

#include <memory>

namespace api::resolucao {

std::optional<Destino> DestinoDe(const libcurl::Funcoes& curl, std::string_view url) {
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u) return std::nullopt;
  const std::string texto(url);
  if (curl.url_set(u.get(), CURLUPART_URL, texto.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto parte = [&](CURLUPart qual, unsigned int opcoes) -> std::optional<std::string> {
    char* valor = nullptr;
    if (curl.url_get(u.get(), qual, &valor, opcoes) != CURLUE_OK || valor == nullptr) return std::nullopt;
    std::string s(valor);
    // The text was allocated by libcurl and must go back through its own free, after the copy.
    curl.free(valor);
    return s;
  };
  const auto esquema = parte(CURLUPART_SCHEME, 0);
  if (!esquema || (*esquema != "http" && *esquema != "https")) return std::nullopt;
  const auto host = parte(CURLUPART_HOST, 0);
  // The scheme's own port when the URL names none, so "https://h" and "https://h:443" agree.
  const auto porta = parte(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !porta) return std::nullopt;
  long numero = 0;
  // Checking the bound before each multiplication keeps the number from overflowing: "655360"
  // stops at its sixth digit, with 65536 already reached.
  for (char c : *porta) {
    if (c < '0' || c > '9' || numero > 65535) return std::nullopt;
    numero = numero * 10 + (c - '0');
  }
  if (numero < 1 || numero > 65535) return std::nullopt;
  // libcurl matches names without regard to letter case; so does this.
  return Destino{comum::Minusculas(*host), numero};
}

std::optional<std::string> Entrada(const Destino& destino, const std::vector<comum::Endereco>& enderecos) {
  if (enderecos.empty()) return std::nullopt;
  if (destino.host.starts_with('[') || comum::LerEndereco(destino.host)) return std::nullopt;
  std::string lista;
  for (const comum::Endereco& e : enderecos) {
    if (!lista.empty()) lista += ',';
    lista += e.V6() ? "[" + e.texto + "]" : e.texto;
  }
  return fmt::format("{}:{}:{}", destino.host, destino.porta, lista);
}

}  // namespace api::resolucao
