/*
 * Opens libcurl with dlopen and fills a Funcoes table with its function addresses, accepting the
 * library only when no name is missing and its version is recent enough. The first call to
 * Carregar runs iniciar, which loads through CarregarDe and then initialises the library; the
 * outcome, good or bad, stays in a static that later calls read. CarregarDe itself keeps no result
 * between calls.
 */
#include "api/libcurl.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace api::libcurl {
namespace {

// The cast takes its type from the field being filled, so the pointer gets the signature declared
// in Funcoes. A missing name leaves that field null and is collected, so CarregarDe can report all
// the gaps in one message.
template <class F>
void buscar(void* biblioteca, const char* nome, F& destino, std::vector<std::string>& faltam) {
  void* simbolo = ::dlsym(biblioteca, nome);
  if (simbolo == nullptr) {
    faltam.emplace_back(nome);
    return;
  }
  destino = reinterpret_cast<F>(simbolo);
}

// The number holds one part per byte: 0x075500 splits into 7, 0x55 (85) and 0, giving "7.85.0".
std::string versao(unsigned int numero) {
  return fmt::format("{}.{}.{}", (numero >> 16) & 0xff, (numero >> 8) & 0xff, numero & 0xff);
}

comum::Resultado<Funcoes> iniciar() {
  auto f = CarregarDe(Soname);
  if (!f) return f;
  // Has to come before the first easy handle is made. As part of the static's initialiser in
  // Carregar it runs once, even if threads arrive together.
  CURLcode rc = f->global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return comum::Falhar(fmt::format("não consegui iniciar a libcurl ({}): código {}", Soname, static_cast<int>(rc)));
  }
  return f;
}

}  // namespace

comum::Resultado<Funcoes> CarregarDe(const char* arquivo) {
  // Everything it needs is bound now, so a broken installation shows here and not in the
  // middle of a request; its symbols stay out of the global scope.
  void* biblioteca = ::dlopen(arquivo, RTLD_NOW | RTLD_LOCAL);
  if (biblioteca == nullptr) {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* motivo = ::dlerror();
    return comum::Falhar(fmt::format("não consegui carregar a libcurl ({}), que o tangerina usa para falar com o "
                                     "serviço: {}",
                                     arquivo, motivo != nullptr ? motivo : "motivo desconhecido"));
  }
  Funcoes f;
  std::vector<std::string> faltam;
  buscar(biblioteca, "curl_global_init", f.global_init, faltam);
  buscar(biblioteca, "curl_version_info", f.version_info, faltam);
  buscar(biblioteca, "curl_easy_init", f.easy_init, faltam);
  buscar(biblioteca, "curl_easy_cleanup", f.easy_cleanup, faltam);
  buscar(biblioteca, "curl_easy_reset", f.easy_reset, faltam);
  buscar(biblioteca, "curl_easy_setopt", f.easy_setopt, faltam);
  buscar(biblioteca, "curl_easy_perform", f.easy_perform, faltam);
  buscar(biblioteca, "curl_easy_getinfo", f.easy_getinfo, faltam);
  buscar(biblioteca, "curl_slist_append", f.slist_append, faltam);
  buscar(biblioteca, "curl_slist_free_all", f.slist_free_all, faltam);
  buscar(biblioteca, "curl_url", f.url, faltam);
  buscar(biblioteca, "curl_url_set", f.url_set, faltam);
  buscar(biblioteca, "curl_url_cleanup", f.url_cleanup, faltam);
  buscar(biblioteca, "curl_url_strerror", f.url_strerror, faltam);
  buscar(biblioteca, "curl_url_get", f.url_get, faltam);
  buscar(biblioteca, "curl_free", f.free, faltam);
  if (!faltam.empty()) {
    ::dlclose(biblioteca);
    return comum::Falhar(fmt::format("a libcurl ({}) não tem {} {}; o tangerina precisa da libcurl {} ou mais nova",
                                     arquivo, faltam.size() == 1 ? "a função" : "as funções",
                                     fmt::join(faltam, ", "), versao(VersaoMinima)));
  }
  // Called only after the check for missing names, since the pointer could be null before it.
  const curl_version_info_data* info = f.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < VersaoMinima) {
    ::dlclose(biblioteca);
    return comum::Falhar(fmt::format("a libcurl ({}) é a versão {}; o tangerina precisa da {} ou mais nova", arquivo,
                                     info != nullptr && info->version != nullptr ? info->version : "desconhecida",
                                     versao(VersaoMinima)));
  }
  // Never closed: the process ends soon, and libcurl's TLS library does not like being unloaded.
  return f;
}

comum::Resultado<const Funcoes*> Carregar() {
  static const comum::Resultado<Funcoes> carregada = iniciar();
  if (!carregada) return comum::Falha(carregada.error());
  // Points into the static, so it stays valid after the return and callers must not free it.
  return &*carregada;
}

}  // namespace api::libcurl
