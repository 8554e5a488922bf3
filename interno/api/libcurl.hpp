#pragma once
// libcurl, loaded at run time the first time a command talks to the service. Linking it would
// make every start of the client, "status" and the help included, pay for loading libcurl and
// the thirty-odd libraries it pulls in; only the commands that call the API need it.

#include <curl/curl.h>

#include "comum/comum.hpp"

namespace api::libcurl {

// The soname of the system's libcurl, as the package depends on it.
inline constexpr const char* Soname = "libcurl.so.4";
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR arrived in 7.85.0.
inline constexpr unsigned int VersaoMinima = 0x075500;

// The functions the call core uses, each looked up once. The types come from libcurl's own
// header, so a mismatch is a compile error, not a crash.
struct Funcoes {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_version_info) version_info = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
};

// The system's libcurl (Soname), loaded, checked and initialised on the first use and kept for
// the rest of the process; a failure is a message for the user and is given again on every
// later use.
comum::Resultado<const Funcoes*> Carregar();

// Loads and checks one file (a soname or a path) without initialising it. Carregar goes
// through here; tests give it libraries that are missing or incomplete.
comum::Resultado<Funcoes> CarregarDe(const char* arquivo);

}  // namespace api::libcurl
