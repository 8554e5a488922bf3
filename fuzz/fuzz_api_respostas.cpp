// Answers of the service's API: the body of a failure status and every answer record must
// decode or fail cleanly, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/api.hpp"
#include "api/respostas.hpp"

namespace {

template <class T>
void decodificar(std::string_view corpo) {
  (void)comum::json::Decodificar<T>(corpo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho < 1) return 0;
  // The first byte picks the status of a failure answer.
  std::int64_t status = 400 + dados[0] % 200;
  std::string_view corpo(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  auto erro = api::respostas::ErroDoStatus(status, corpo);
  if (erro.Texto().empty()) std::abort();
  if (auto* a = comum::como<api::ErroDaApi>(erro); a != nullptr && a->Status != status) std::abort();

  if (auto s = comum::json::Decodificar<api::respostas::Servidores>(corpo)) {
    std::size_t total = 0;
    for (const auto& p : s->Paises) total += p.Cidades.size();
    auto lista = api::respostas::Achatar(*s);
    if (lista.size() != total) std::abort();
    for (const auto& servidor : lista) (void)servidor.Codigo();
  }
  if (auto a = comum::json::Decodificar<api::respostas::Aparelhos>(corpo)) {
    (void)api::AparelhoDestaMaquina(a->Lista, "meu-computador");
  }
  if (auto s = comum::json::Decodificar<api::respostas::Sessao>(corpo)) (void)comum::LerRfc3339(s->ExpiraEm);
  decodificar<api::respostas::Registro>(corpo);
  if (auto c = comum::json::Decodificar<api::ConfiguracaoTunel>(corpo)) (void)api::LerConfiguracao(c->Conteudo);
  return 0;
}
