// conectar over HTTPS makes all its API calls through one TLS connection; and, as a
// measurement only (run with --gtest_also_run_disabled_tests), the wall time of a whole
// `tangerina status` process against a running daemon.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "apoio/apoio.hpp"

namespace {

// Runs the client as a separate process, with a fresh temporary directory as its HOME and a fake
// daemon beside it. The TLS test makes a self-signed certificate, has the sandbox trust it, gives
// it to the fake API and writes an account, all before running conectar; it then counts the client
// ports in the recorded requests. The timing test prints its figures without judging them.
class Desempenho : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TANGERINA_CAIXA_BASE"), nullptr) << "estes testes rodam dentro de tests/caixa/caixa";
    dir = teste::DiretorioTemporario();
  }
  void TearDown() override { teste::RemoverArvore(dir); }

  std::map<std::string, std::string> Ambiente(const std::string& url) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/config"}, {"TANGERINA_API", url}};
  }

  std::string dir;
};

TEST_F(Desempenho, ConectarFazUmSoApertoDeMaoTls) {
  const std::string cert = dir + "/cert.pem", chave = dir + "/chave.pem";
  const std::string gerar =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      chave + " -out " + cert + " 2>/dev/null";
  // The fake API needs both files and the trust store needs the certificate, so a failed openssl
  // ends the test here.
  ASSERT_EQ(std::system(gerar.c_str()), 0);
  // The sandbox's /etc is an overlay: trusting the stand-in there leaves the host's store alone.
  ASSERT_TRUE(apoio::confiarNoCertificado("teste-desempenho", teste::LerArquivo(cert)));

  teste::DaemonFalso daemon;
  teste::ApiFalsa api(cert, chave);
  api.Definir("GET /v1/aparelhos/ap-1/rede-propria/configuracao",
              {200, R"({"conteudo":"Address = 10.8.0.2/32\nDNS = 10.8.0.1\nPublicKey = PUB=\n)"
                    R"(Endpoint = 203.0.113.7:51820\n","servidor":{"cidade":"Rio"}})"});
  teste::EscreverArquivo(dir + "/config/tangerina/conta.json", R"({"token":"tok","email":"ana@example.com"})");

  auto r = teste::Rodar({"conectar"}, Ambiente(api.Url()));
  ASSERT_EQ(r.status, 0) << r.erro;
  auto pedidos = api.Pedidos();
  ASSERT_EQ(pedidos.size(), 4u);  // servers, devices, registration, configuration
  std::set<int> conexoes;
  for (const auto& p : pedidos) {
    // If each record had port 0, the set below would hold one value and the test would pass
    // without proving anything.
    EXPECT_GT(p.portaRemota, 0);
    conexoes.insert(p.portaRemota);
  }
  // A TCP connection keeps its client port for life: four requests from one port shared a
  // connection.
  EXPECT_EQ(conexoes.size(), 1u) << "cada conexão TLS nova é um aperto de mão";
}

TEST_F(Desempenho, DISABLED_MedirStatus) {
  teste::DaemonFalso daemon;
  daemon.Definir("status", teste::Linha(R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"São Paulo",)"
                                        R"("desde_segundos":3725,"recebido_bytes":1610612736})"));
  std::vector<double> tempos;
  for (int i = 0; i < 51; ++i) {
    auto inicio = std::chrono::steady_clock::now();
    // The daemon answers status, so the API address need not have a listener.
    auto r = teste::Rodar({"status"}, Ambiente("http://127.0.0.1:1"));
    tempos.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count());
    ASSERT_EQ(r.status, 0) << r.erro;
  }
  std::sort(tempos.begin(), tempos.end());
  // With 51 sorted times, index 51 / 2 = 25 has 25 on each side, so the median needs no averaging.
  std::printf("tangerina status: mediana %.2f ms, mínimo %.2f ms, máximo %.2f ms (%zu execuções)\n",
              tempos[tempos.size() / 2], tempos.front(), tempos.back(), tempos.size());
}

}  // namespace
