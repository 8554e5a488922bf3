// The four values the connect command needs, taken out of the WireGuard-style text the service
// hands out. Everything else in the text, the private key included, is ignored.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/api.hpp"

namespace api {

comum::Resultado<ValoresDoTunel> LerConfiguracao(std::string_view texto) {
  ValoresDoTunel v;
  std::string_view resto = texto;
  for (bool fim = false; !fim;) {
    auto quebra = resto.find('\n');
    std::string_view linha = resto.substr(0, quebra);
    if (quebra == std::string_view::npos) {
      fim = true;
    } else {
      resto = resto.substr(quebra + 1);
    }
    linha = comum::Aparar(linha);
    auto igual = linha.find('=');
    if (igual == std::string_view::npos) continue;
    std::string chave = comum::Minusculas(comum::Aparar(linha.substr(0, igual)));
    std::string_view valor = comum::Aparar(linha.substr(igual + 1));
    if (chave == "address") {
      v.Endereco = valor;
    } else if (chave == "dns") {
      v.DNS = comum::Aparar(valor.substr(0, valor.find(',')));
    } else if (chave == "publickey") {
      v.ChavePublica = valor;
    } else if (chave == "endpoint") {
      v.Endpoint = valor;
    }
  }
  std::vector<std::string_view> faltam;
  if (v.Endereco.empty()) faltam.push_back("Address");
  if (v.DNS.empty()) faltam.push_back("DNS");
  if (v.ChavePublica.empty()) faltam.push_back("PublicKey");
  if (v.Endpoint.empty()) faltam.push_back("Endpoint");
  if (!faltam.empty()) return comum::Falhar(fmt::format("a configuração recebida não tem {}", fmt::join(faltam, ", ")));
  return v;
}

}  // namespace api
