// The tunnel raised and lowered for real, with the system's `ip`, `wg` and (on kernels without
// the module) wireguard-go, inside the sandbox's own network namespace. The home network is a
// veth pair to a second namespace that plays the router; the server need not answer.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ajuda.hpp"

using ajuda::existe;
using Linhas = std::vector<std::string>;

namespace {

const std::string resolvConf = "/etc/resolv.conf";
const std::string original = "# a rede de casa\nnameserver 192.0.2.53\n";

// Runs a program that must succeed for the test to make sense; its output.
std::string rodar(const std::string& programa, const Linhas& args, std::string_view entrada = "") {
  auto r = comum::ExecutorReal(entrada, programa, args);
  EXPECT_TRUE(r.Ok()) << programa << ": " << (r.erro ? r.erro->Texto() : "") << "\n" << r.saida;
  return r.saida;
}

// A program's output whatever its result (for questions whose answer may be "no such thing").
std::string saida(const std::string& programa, const Linhas& args) {
  return comum::ExecutorReal("", programa, args).saida;
}

bool contem(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

class Real : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ajuda::naCaixa()) << "este teste cria interfaces e rotas: rode-o com tests/caixa/caixa";
    for (const char* p : {"/etc/tangerina", "/run/tangerina"}) std::filesystem::remove_all(p);
    ajuda::escrever(resolvConf, original);
    // The home router lives in its own namespace, at the far end of a veth pair.
    rodar("ip", {"netns", "add", "tg-roteador"});
    rodar("ip", {"link", "add", "veth-casa", "type", "veth", "peer", "name", "veth-rot", "netns", "tg-roteador"});
    rodar("ip", {"address", "add", "192.0.2.1/24", "dev", "veth-casa"});
    rodar("ip", {"link", "set", "veth-casa", "up"});
    rodar("ip", {"-n", "tg-roteador", "address", "add", "192.0.2.2/24", "dev", "veth-rot"});
    rodar("ip", {"-n", "tg-roteador", "link", "set", "veth-rot", "up"});
    rodar("ip", {"route", "add", "default", "via", "192.0.2.2", "dev", "veth-casa"});
  }
  void TearDown() override {
    (void)comum::ExecutorReal("", "ip", {"link", "del", "wg-tg"});
    (void)comum::ExecutorReal("", "ip", {"link", "del", "veth-casa"});
    (void)comum::ExecutorReal("", "ip", {"netns", "del", "tg-roteador"});
  }

  tunel::Tunel novo() {
    auto rota = tunel::RotaDeCasa(tunel::ExecutorReal);
    EXPECT_TRUE(rota.has_value()) << rota.error().Texto();
    if (!rota) return tunel::Novo("", "", comum::Caminhos{});
    EXPECT_EQ(rota->Gateway, "192.0.2.2");
    EXPECT_EQ(rota->Dev, "veth-casa");
    auto t = tunel::Novo(rota->Gateway, rota->Dev, comum::Caminhos{});
    // Inside the sandbox /etc/resolv.conf is a plain file nobody manages.
    t.DetectarModo = [] { return sistema::ModoArquivo; };
    t.Registrar = [this](std::string_view linha) { registro.emplace_back(linha); };
    return t;
  }

  // The same connection, key included, for a bring-up that takes it.
  static tunel::Config copia(const tunel::Config& c) {
    tunel::Config r = c.SemChave();
    r.ChavePrivada = comum::Segredo(std::string(c.ChavePrivada.Ver()));
    return r;
  }

  tunel::Config configuracao() {
    tunel::Config cfg;
    cfg.ChavePrivada = comum::Segredo(std::string(comum::Aparar(rodar("wg", {"genkey"}))));
    chavePublicaPropria =
        std::string(comum::Aparar(rodar("wg", {"pubkey"}, std::string(cfg.ChavePrivada.Ver()) + "\n")));
    cfg.ChavePublicaServidor = std::string(comum::Aparar(rodar("wg", {"pubkey"}, rodar("wg", {"genkey"}))));
    cfg.Endpoint = apoio::endpoint("vpn-sp.exemplo.test:51820");
    cfg.EnderecoInterno = apoio::enderecos("10.66.0.2/32");
    cfg.Resolvedor = apoio::endereco("10.66.0.1");
    cfg.IPDoEndpoint = apoio::endereco("198.51.100.7");
    return cfg;
  }

  // Whatever the machine holds that belongs to the tunnel, once it is down.
  void confereQueTudoSumiu() {
    EXPECT_FALSE(comum::ExecutorReal("", "ip", {"link", "show", "wg-tg"}).Ok());
    auto rotas = saida("ip", {"route", "show"});
    EXPECT_FALSE(contem(rotas, "wg-tg")) << rotas;
    EXPECT_FALSE(contem(rotas, "198.51.100.7")) << rotas;
    EXPECT_TRUE(contem(rotas, "default via 192.0.2.2 dev veth-casa")) << rotas;
    EXPECT_EQ(ajuda::ler(resolvConf), original);
    EXPECT_FALSE(existe("/etc/tangerina/wg-tg.conf"));
    EXPECT_FALSE(existe("/run/tangerina/dns-aplicado"));
    // A userspace implementation ends with its interface; its control socket goes with it
    // (given time on a loaded machine).
    for (int i = 0; i < 200 && existe("/run/wireguard/wg-tg.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(existe("/run/wireguard/wg-tg.sock"));
  }

  Linhas registro;
  std::string chavePublicaPropria;
};

TEST_F(Real, SubirEDescer) {
  auto t = novo();
  auto cfg = configuracao();
  // An escape route left by a crash: `ip`'s own "File exists" is recognised as the wanted state.
  rodar("ip", {"route", "add", "198.51.100.7/32", "via", "192.0.2.2", "dev", "veth-casa"});
  auto r = t.Subir(copia(cfg));
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  for (const auto& l : registro) std::cout << "registro: " << l << "\n";
  ASSERT_EQ(registro.size(), 1u);

  auto enderecos = saida("ip", {"-o", "address", "show", "dev", "wg-tg"});
  EXPECT_TRUE(contem(enderecos, "inet 10.66.0.2/32")) << enderecos;
  auto link = saida("ip", {"-o", "link", "show", "wg-tg"});
  EXPECT_TRUE(contem(link, ",UP") || contem(link, "<UP")) << link;
  auto rotas = saida("ip", {"route", "show"});
  for (const char* rota : {"0.0.0.0/1 dev wg-tg", "128.0.0.0/1 dev wg-tg", "198.51.100.7 via 192.0.2.2 dev veth-casa",
                           "default via 192.0.2.2 dev veth-casa"}) {
    EXPECT_TRUE(contem(rotas, rota)) << rota << " em\n" << rotas;
  }
  // Everything goes into the tunnel except the tunnel's own packets to the server.
  EXPECT_TRUE(contem(saida("ip", {"route", "get", "203.0.113.50"}), "dev wg-tg"));
  EXPECT_TRUE(contem(saida("ip", {"route", "get", "198.51.100.7"}), "via 192.0.2.2 dev veth-casa"));

  // WireGuard holds our key and the peer at the address the escape route protects.
  EXPECT_EQ(comum::Aparar(saida("wg", {"show", "wg-tg", "public-key"})), chavePublicaPropria);
  EXPECT_EQ(comum::Aparar(saida("wg", {"show", "wg-tg", "endpoints"})),
            cfg.ChavePublicaServidor + "\t198.51.100.7:51820");
  EXPECT_FALSE(existe("/etc/tangerina/wg-tg.conf"));
  EXPECT_TRUE(contem(ajuda::ler(resolvConf).value_or(""), "nameserver 10.66.0.1\n"));

  EXPECT_TRUE(t.Descer().has_value());
  confereQueTudoSumiu();
}

TEST_F(Real, SubidaQueFalhaNaoDeixaNada) {
  auto t = novo();
  auto cfg = configuracao();
  // `ip` refuses the second, the same address again, only once the interface exists and
  // WireGuard is configured.
  cfg.EnderecoInterno = apoio::enderecos("10.66.0.2/32, 10.66.0.2/32");
  auto r = t.Subir(copia(cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Texto().starts_with("endereço interno: exit status")) << r.error().Texto();
  EXPECT_FALSE(t.Aplicado().has_value());
  confereQueTudoSumiu();
}

}  // namespace
