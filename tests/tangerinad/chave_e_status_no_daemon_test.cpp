// "status", "diagnostico" and "chave" answered by the real daemon process, with the real `wg`
// behind a wrapper that records each subcommand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comum/comum.hpp"
#include "daemon.hpp"

namespace fs = std::filesystem;

namespace {

// Each test starts a daemon process with the wrapper's directory ahead on its PATH, sends requests
// over the socket, and then compares the replies with the log, the files under /etc/tangerina and
// the recorded `wg` calls.
class ComandosNoDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TANGERINA_CAIXA_BASE") == nullptr || ::getuid() != 0) {
      GTEST_FAIL() << "este teste muda /etc e /run: rode-o dentro de tests/caixa/caixa";
    }
    wgReal_ = comum::ProcurarNoPath("wg");
    ASSERT_FALSE(wgReal_.empty()) << "wireguard-tools não está instalado";
    teste::GarantirGrupo();
    fs::remove_all("/etc/tangerina");
    // The record of calls lives in this directory too, so removing it also clears the calls of an
    // earlier test.
    fs::remove_all(bin_);
    teste::EscreverPrograma(bin_, "wg",
                            "#!/bin/sh\necho \"$1\" >> " + bin_ + "/registro\nexec " + wgReal_ + " \"$@\"\n");
  }
  void TearDown() override {
    fs::remove_all("/etc/tangerina");
    fs::remove_all(bin_);
  }

  // A missing record reads as empty text, so "" means that the wrapper was not called.
  std::string registro() { return comum::LerArquivo(bin_ + "/registro").value_or(""); }

  const std::string bin_ = "/run/teste-comandos-bin";
  const std::string socket_ = "/run/teste-comandos/tangerinad.sock";
  std::string wgReal_;
};

TEST_F(ComandosNoDaemon, StatusEDiagnosticoLogoAoIniciar) {
  teste::Daemon d({.socket = socket_, .pathAntes = {bin_}});
  ASSERT_TRUE(d.EsperarSocket());
  // Sends and checks the raw line because a decoded reply could not tell a key that was left out
  // from one sent empty or zero.
  auto linha = d.Pedir(R"({"versao":1,"comando":"status"})");
  ASSERT_TRUE(linha);
  // Servidor empty and, this soon, no whole second elapsed: both keys are left out.
  EXPECT_TRUE(linha->starts_with(R"({"versao":1,"ok":true,"situacao":"desligado","modo_dns":")")) << *linha;
  EXPECT_EQ(linha->find("servidor"), std::string::npos);
  EXPECT_EQ(linha->find("desde_segundos"), std::string::npos);
  EXPECT_EQ(linha->find("recebido_bytes"), std::string::npos);
  // The DNS mode depends on the machine, so only the text around it is checked. This ending also
  // shows that modo_dns is the last key.
  EXPECT_TRUE(linha->ends_with("\"}\n")) << *linha;

  auto diag = d.PedirComando("diagnostico");
  ASSERT_TRUE(diag);
  EXPECT_TRUE(diag->Ok);
  EXPECT_TRUE(diag->Detalhe.starts_with("WireGuard no kernel: ")) << diag->Detalhe;
  EXPECT_NE(diag->Detalhe.find(" · ferramenta wg: true · DNS: " + diag->ModoDNS), std::string::npos) << diag->Detalhe;
  // Not connected: the tool was never asked for the byte count.
  EXPECT_EQ(registro(), "");
  EXPECT_TRUE(d.EsperarNoLog("comando \"diagnostico\""));
}

TEST_F(ComandosNoDaemon, ChavesSimultaneasNumaMaquinaNova) {
  teste::Daemon d({.socket = socket_, .pathAntes = {bin_}});
  ASSERT_TRUE(d.EsperarSocket());
  std::vector<std::string> chaves(6);
  std::vector<std::thread> clientes;
  for (auto& c : chaves) {
    clientes.emplace_back([&d, &c] {
      auto r = d.PedirComando("chave");
      // If every request failed, all six texts would be equal and the set below would still have
      // size 1; the length check then catches it, as "falhou" has 6 characters and not 44.
      c = r && r->Ok ? r->ChavePublica : "falhou";
    });
  }
  for (auto& t : clientes) t.join();
  EXPECT_EQ(std::set<std::string>(chaves.begin(), chaves.end()).size(), 1u);
  // 32 bytes in base64: 30 bytes give 40 characters and the last 2 give 4 with padding, 44 in all,
  // so the reply carries no line feed.
  EXPECT_EQ(chaves[0].size(), 44u) << chaves[0];
  std::string r = registro();
  EXPECT_NE(r.find("genkey"), std::string::npos) << r;
  EXPECT_EQ(r.find("genkey"), r.rfind("genkey")) << r;

  struct stat st {};
  ASSERT_EQ(::stat("/etc/tangerina", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("/etc/tangerina/privada.key", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string privada(comum::Aparar(comum::LerArquivo("/etc/tangerina/privada.key").value_or("")));
  // Guards the search below: an empty string is found at position 0 of any text, so a failed read
  // would look like a key in the log.
  ASSERT_FALSE(privada.empty());
  EXPECT_EQ(d.Log().find(privada), std::string::npos);

  // Damaged key: one sentence for the client, the reason in the log, the file left alone.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/tangerina/privada.key", "estragada\n", 0600));
  auto falha = d.PedirComando("chave");
  ASSERT_TRUE(falha);
  EXPECT_FALSE(falha->Ok);
  EXPECT_EQ(falha->Erro, "não consegui preparar a chave deste computador");
  EXPECT_TRUE(d.EsperarNoLog("gerar a chave do túnel: wg pubkey falhou\n"));
  EXPECT_EQ(comum::LerArquivo("/etc/tangerina/privada.key").value_or(""), "estragada\n");
}

}  // namespace
