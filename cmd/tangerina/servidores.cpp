#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

std::string situacao(const api::Servidor& servidor) {
  return servidor.Peso > 0 && servidor.Peso < 0.15 ? "cheio" : "no ar";
}

namespace {

// Left-aligned in a column of `largura` characters (code points, so "São" takes three places);
// a longer text is kept whole.
std::string alinhar(std::string_view texto, std::size_t largura) {
  std::string s(texto);
  std::size_t n = comum::ContarCaracteres(texto);
  if (n < largura) s.append(largura - n, ' ');
  return s;
}

}  // namespace

std::string tabelaDeServidores(const std::vector<api::Servidor>& lista) {
  std::string tabela = "SERVIDOR   LOCAL                 SITUAÇÃO\n";
  for (const api::Servidor& s : lista) {
    // The service's text reaches the terminal with its control characters shown, not obeyed.
    std::string local = comum::Visivel(s.Pais.empty() ? s.Cidade : s.Cidade + ", " + s.Pais);
    tabela += fmt::format("{} {} {}\n", alinhar(comum::Visivel(s.Codigo()), 10), alinhar(local, 21), situacao(s));
  }
  return tabela;
}

comum::Resultado<void> servidores(api::Prazo prazo) {
  auto guardada = conta::Ler();
  if (!guardada) return comum::Falha(guardada.error());
  api::Cliente cliente = clienteDaApi(PerguntaAoDaemon::SeFaltarRede);
  cliente.DefinirToken(guardada->Token);
  auto lista = cliente.Servidores(prazo);
  if (!lista) return comum::Falha(lista.error());

  if (modoJson) {
    // Scripts get the service's own records; no servers is null, not an empty array.
    if (lista->empty()) return escreverSaida("null\n");
    return escreverSaida(comum::json::Codificar(*lista) + "\n");
  }
  imprimir(tabelaDeServidores(*lista));
  return {};
}

}  // namespace tangerina
