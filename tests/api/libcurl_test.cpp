// Loading libcurl at run time: a library that is missing or lacks a function the client needs
// is a message naming what is wrong, never a crash.

#include "api/libcurl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(Libcurl, BibliotecaAusenteOuIncompletaEhUmErroClaro) {
  struct Caso {
    const char* arquivo;
    std::string esperado;
  };
  const Caso casos[] = {
      {"/nao/existe/libcurl.so.4", "não consegui carregar a libcurl (/nao/existe/libcurl.so.4), que o tangerina usa "
                                   "para falar com o serviço: /nao/existe/libcurl.so.4: cannot open shared object file"},
      {LIBCURL_INCOMPLETA, std::string("a libcurl (") + LIBCURL_INCOMPLETA +
                               ") não tem a função curl_url_strerror; o tangerina precisa da libcurl 7.85.0 ou mais nova"},
  };
  for (const auto& caso : casos) {
    auto r = api::libcurl::CarregarDe(caso.arquivo);
    ASSERT_FALSE(r) << caso.arquivo;
    EXPECT_THAT(r.error().Texto(), HasSubstr(caso.esperado));
  }
}

}  // namespace
