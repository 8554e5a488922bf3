// HTTPS against the system's certificate store. Runs inside the sandbox: the test's own
// certificate is added to the store under the sandbox's private overlay of /etc.

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/api.hpp"
#include "api/servidor_falso.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::Ambiente;
using teste::ServidorFalso;

api::Prazo prazo() {
  return std::chrono::steady_clock::now() + 10s;
}

// The first IPv4 address a name resolves to, or "" when it does not resolve.
std::string enderecoDe(const char* nome) {
  addrinfo dica{};
  dica.ai_family = AF_INET;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(nome, nullptr, &dica, &lista) != 0 || lista == nullptr) return "";
  char texto[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(lista->ai_addr)->sin_addr, texto, sizeof texto);
  ::freeaddrinfo(lista);
  return texto;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Never change the host's certificate store: only the sandbox's overlay may be written.
    ASSERT_NE(std::getenv("TANGERINA_CAIXA_BASE"), nullptr) << "run this test through tests/caixa/caixa";
    char molde[] = "/tmp/teste-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(molde), nullptr);
    dir = molde;
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -keyout " +
        (dir / "chave.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static void confiar() {
    confiado = true;
    auto pem = apoio::ler(dir / "cert.pem");
    ASSERT_TRUE(pem);
    ASSERT_TRUE(apoio::confiarNoCertificado("teste-tls", *pem));
  }

  static inline fs::path dir;
  static inline bool confiado = false;
};

TEST_F(Tls, SoCertificadoConfiavelNoNomeCertoPassaEUmApertoDeMaoServeTodasAsChamadas) {
  ServidorFalso servidor((dir / "cert.pem").c_str(), (dir / "chave.pem").c_str());
  servidor.Responder({200, R"({"id":"seguro"})"});
  Ambiente amb("TANGERINA_API", servidor.Url("localhost").c_str());

  // Not in the store yet: the certificate is checked and the call does not happen.
  {
    auto cliente = api::Novo();
    auto r = cliente.chamar(prazo(), "GET", "/v1/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(comum::eh(r.error(), api::ErrSemRede)) << r.error().Texto();
    EXPECT_TRUE(servidor.Pedidos().empty());
  }

  confiar();
  auto cliente = api::Novo();
  cliente.DefinirToken("tok");
  for (int i = 0; i < 4; ++i) {
    api::Aparelho saida;
    auto r = cliente.chamar(prazo(), "GET", "/v1/x", std::nullopt, saida);
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(saida.ID, "seguro");
  }
  auto p = servidor.Pedidos();
  ASSERT_EQ(p.size(), 4u);
  std::set<int> portas;
  for (const auto& pedido : p) portas.insert(pedido.portaRemota);
  EXPECT_EQ(portas.size(), 1u) << "one TLS connection for every call of one client";

  // The name must match the certificate: another name for the same listening address (in the
  // sandbox's own /etc/hosts) reaches the same server, and the call still fails.
  {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "\n127.0.0.1 outro-nome.teste\n";
    ASSERT_TRUE(hosts.good());
  }
  ASSERT_EQ(enderecoDe("outro-nome.teste"), "127.0.0.1");
  Ambiente outroNome("TANGERINA_API", servidor.Url("outro-nome.teste").c_str());
  auto errado = api::Novo().chamar(prazo(), "GET", "/v1/x");
  ASSERT_FALSE(errado);
  EXPECT_TRUE(comum::eh(errado.error(), api::ErrSemRede));
  EXPECT_EQ(servidor.Pedidos().size(), 4u) << "nothing reached the server under the wrong name";
}

TEST_F(Tls, RedirecionamentoNuncaSaiDoHttps) {
  if (!confiado) confiar();
  ServidorFalso seguro((dir / "cert.pem").c_str(), (dir / "chave.pem").c_str());
  ServidorFalso aberto;
  aberto.Responder({200, R"({"id":"aberto"})"});
  seguro.Responder({302, "", "application/json", 0ms, aberto.Url() + "/v1/x"});
  Ambiente amb("TANGERINA_API", seguro.Url("localhost").c_str());
  auto cliente = api::Novo();
  cliente.DefinirToken("tok-que-nao-pode-vazar");
  api::Aparelho saida;
  auto r = cliente.chamar(prazo(), "GET", "/v1/x", std::nullopt, saida);
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), api::ErrSemRede)) << r.error().Texto();
  EXPECT_TRUE(aberto.Pedidos().empty());
  EXPECT_EQ(seguro.Pedidos().size(), 1u);

  // A redirect that stays on https is followed.
  seguro.Responder({200, R"({"id":"seguido"})"});
  ServidorFalso primeiro((dir / "cert.pem").c_str(), (dir / "chave.pem").c_str());
  primeiro.Responder({302, "", "application/json", 0ms, seguro.Url("localhost") + "/v1/y"});
  Ambiente amb2("TANGERINA_API", primeiro.Url("localhost").c_str());
  auto outro = api::Novo();
  r = outro.chamar(prazo(), "GET", "/v1/x", std::nullopt, saida);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(saida.ID, "seguido");
}

}  // namespace
