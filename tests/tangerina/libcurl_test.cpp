// Which runs of the built client load libcurl, as the dynamic loader itself reports them, and
// what a libcurl that lacks a needed function does to a command that talks to the service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambiente.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Libcurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TANGERINA_CAIXA_BASE"), nullptr) << "estes testes rodam dentro de tests/caixa/caixa";
    dir = teste::DiretorioTemporario();
    teste::EscreverArquivo(dir + "/config/tangerina/conta.json", R"({"token":"tok","email":"ana@example.com"})");
  }
  void TearDown() override { teste::RemoverArvore(dir); }

  std::map<std::string, std::string> Ambiente() { return teste::AmbienteDoUsuario(dir, api.Url()); }

  std::string dir;
  teste::DaemonFalso daemon;
  teste::ApiFalsa api;
};

TEST_F(Libcurl, SoComandosQueFalamComOServicoACarregam) {
  struct Caso {
    std::vector<std::string> args;
    bool carrega;
  };
  const Caso casos[] = {
      {{"status"}, false}, {{"desconectar"}, false}, {{"--ajuda"}, false},
      {{}, false},  // the help, with no command
      {{"servidores"}, true},  // shows that the loader's trace would name it
  };
  for (const auto& caso : casos) {
    auto ambiente = Ambiente();
    ambiente["LD_DEBUG"] = "libs";
    auto r = teste::Rodar(caso.args, ambiente);
    std::string nome = caso.args.empty() ? "(nada)" : caso.args[0];
    EXPECT_EQ(r.status, 0) << nome << ": " << r.erro;
    // The loader's trace of a run that never opens it has no line that names it.
    if (caso.carrega) {
      EXPECT_THAT(r.erro, HasSubstr("libcurl.so.4")) << nome;
    } else {
      EXPECT_THAT(r.erro, Not(HasSubstr("libcurl"))) << nome;
    }
  }
}

TEST_F(Libcurl, BibliotecaIncompletaEhNomeadaENadaEhEnviado) {
  auto ambiente = Ambiente();
  ambiente["LD_LIBRARY_PATH"] = LIBCURL_INCOMPLETA_DIR;
  auto r = teste::Rodar({"servidores"}, ambiente);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro,
            "a libcurl (libcurl.so.4) não tem a função curl_url_strerror; o tangerina precisa da libcurl 7.85.0 ou "
            "mais nova\n");
  EXPECT_TRUE(api.Pedidos().empty());

  // The commands that only talk to the daemon never notice.
  r = teste::Rodar({"status"}, ambiente);
  EXPECT_EQ(r.status, 0) << r.erro;
}

}  // namespace
