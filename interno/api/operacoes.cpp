// One operation per endpoint of the service that the client uses.

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/respostas.hpp"

namespace api {
namespace {
constexpr const char* Plataforma = "linux";

// A value as one segment of a URL: every byte but the unreserved ones (letters, digits, "-._~")
// as %XX, so valid identifiers go as they are.
std::string porcento(std::string_view valor) {
  std::string saida;
  for (unsigned char c : valor) {
    const bool livre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (livre) {
      saida += static_cast<char>(c);
    } else {
      saida += fmt::format("%{:02X}", c);
    }
  }
  return saida;
}
}  // namespace

comum::Resultado<void> Cliente::PedirCodigo(Prazo prazo, const std::string& email) {
  return chamar(prazo, "POST", "/v1/auth/codigo", Corpo{{"email", email}});
}

comum::Resultado<SessaoAberta> Cliente::Sessao(Prazo prazo, const std::string& email, const std::string& codigo) {
  respostas::Sessao resposta;
  auto r = chamar(prazo, "POST", "/v1/auth/sessao",
                  Corpo{{"codigo", codigo}, {"email", email}, {"plataforma", Plataforma}}, resposta);
  if (!r) return comum::Falha(r.error());
  if (resposta.Token.empty()) return comum::Falhar("a API não devolveu o token da sessão");
  SessaoAberta sessao{resposta.Token, {}};
  // Nothing in the client acts on the expiry, so a value it cannot read is not worth failing
  // the login over: it is kept as the zero time.
  if (auto expira = comum::LerRfc3339(resposta.ExpiraEm)) sessao.ExpiraEm = *expira;
  return sessao;
}

comum::Resultado<void> Cliente::Sair(Prazo prazo) {
  return chamar(prazo, "DELETE", "/v1/auth/sessao");
}

comum::Resultado<std::vector<Servidor>> Cliente::Servidores(Prazo prazo) {
  respostas::Servidores resposta;
  auto r = chamar(prazo, "GET", "/v1/servidores", std::nullopt, resposta);
  if (!r) return comum::Falha(r.error());
  return respostas::Achatar(resposta);
}

comum::Resultado<std::vector<Aparelho>> Cliente::Aparelhos(Prazo prazo) {
  respostas::Aparelhos resposta;
  auto r = chamar(prazo, "GET", "/v1/aparelhos", std::nullopt, resposta);
  if (!r) return comum::Falha(r.error());
  return std::move(resposta.Lista);
}

comum::Resultado<std::string> Cliente::RegistrarAparelho(Prazo prazo, const std::string& nome,
                                                         const std::string& chavePublica,
                                                         const std::string& aparelhoId) {
  Corpo corpo{{"chavePublica", chavePublica}, {"nome", nome}, {"plataforma", Plataforma}};
  if (!aparelhoId.empty()) corpo["aparelhoId"] = aparelhoId;
  respostas::Registro resposta;
  auto r = chamar(prazo, "POST", "/v1/aparelhos/rede-propria", corpo, resposta);
  if (!r) return comum::Falha(r.error());
  return std::move(resposta.ID);
}

comum::Resultado<ConfiguracaoTunel> Cliente::Configuracao(Prazo prazo, const std::string& aparelhoId,
                                                          const std::string& servidorId) {
  // Both identifiers come from the service's own earlier answers; percent-encoded, so that a '/',
  // '?', '#' or '&' in one cannot point the request at another path or add a parameter.
  std::string caminho = "/v1/aparelhos/" + porcento(aparelhoId) + "/rede-propria/configuracao?servidor=" +
                        porcento(servidorId);
  ConfiguracaoTunel configuracao;
  auto r = chamar(prazo, "GET", caminho, std::nullopt, configuracao);
  if (!r) return comum::Falha(r.error());
  return configuracao;
}

std::vector<Servidor> respostas::Achatar(const Servidores& resposta) {
  std::vector<Servidor> lista;
  for (const auto& pais : resposta.Paises) {
    for (Servidor s : pais.Cidades) {
      if (s.Pais.empty()) s.Pais = pais.Pais;
      lista.push_back(std::move(s));
    }
  }
  return lista;
}

std::string Servidor::Codigo() const {
  if (!Endereco.empty()) return Endereco.substr(0, Endereco.find('.'));
  if (!Cidade.empty()) {
    std::string c = Cidade;
    std::replace(c.begin(), c.end(), ' ', '-');
    return comum::Minusculas(c);
  }
  return ID;
}

std::optional<std::string> AparelhoDestaMaquina(const std::vector<Aparelho>& aparelhos, std::string_view nome) {
  for (const auto& a : aparelhos) {
    if (a.Plataforma == "linux" && comum::IguaisSemCaixa(a.Nome, nome) && a.Status != "removido") return a.ID;
  }
  return std::nullopt;
}

}  // namespace api
