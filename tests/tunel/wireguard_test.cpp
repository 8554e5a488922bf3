/*
 * Drives the WireGuard configuration step of a tunnel with a recorder in place of real commands,
 * and checks both what would be run and what stays on disk. Each fixture test builds the tunnel
 * through AcessoDeTeste with the recorder's executor, calls configurarWireGuard, and inspects the
 * result and the recorded commands. The file is gone once the call returns, so its contents are
 * checked through the copy the recorder captured. Failures are staged by the recorder, by
 * obstacles in the file system or by bad configuration values.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ajuda.hpp"

using ajuda::configuracao;
using ajuda::existe;
using ajuda::Gravador;
using tunel::AcessoDeTeste;

namespace {

const std::string conf = tunel::CaminhoDaConf(ajuda::caminhos);
// Matched as whole text: the success case expects it, and the failure case uses it to pick which
// command fails.
const std::string setconf = "wg setconf wg-tg " + conf;

class WireGuard : public ajuda::Raiz {};

TEST_F(WireGuard, OitoLinhasLidasPeloWgEArquivoApagado) {
  Gravador g;
  auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
  auto r = AcessoDeTeste::configurarWireGuard(t, configuracao());
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(g.comandos, std::vector<std::string>{setconf});
  ASSERT_TRUE(g.confLido.has_value());
  // The endpoint carries the address the escape route protects, not the host name.
  EXPECT_EQ(*g.confLido,
            "[Interface]\n"
            "PrivateKey = cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
            "\n"
            "[Peer]\n"
            "PublicKey = sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=\n"
            "Endpoint = 203.0.113.7:51820\n"
            "AllowedIPs = 0.0.0.0/0\n"
            "PersistentKeepalive = 25\n");
  // Seen from the command's side, the rename must already be done: wg reads a finished file.
  EXPECT_FALSE(g.temporarioExistia);
  // Owner-only modes, because the file holds the private key in clear text.
  EXPECT_EQ(g.modoConf, 0600u);
  EXPECT_EQ(g.modoDiretorio, 0700u);
  EXPECT_FALSE(existe(conf));
  EXPECT_FALSE(existe(conf + ".novo"));
}

TEST_F(WireGuard, LinhaDoEndpoint) {
  struct Caso {
    std::string endpoint, ip, linha;
  } casos[] = {
      {"vpn.exemplo.com.br:51820", "203.0.113.7", "Endpoint = 203.0.113.7:51820"},
      {"vpn.exemplo.com.br:51820", "2001:db8::7", "Endpoint = [2001:db8::7]:51820"},
      // A literal address writes the endpoint exactly as received.
      {"203.0.113.7:51820", "203.0.113.7", "Endpoint = 203.0.113.7:51820"},
      {"[2001:db8::7]:51820", "2001:db8::7", "Endpoint = [2001:db8::7]:51820"},
      // Without a resolved address there is nothing to substitute.
      {"vpn.exemplo.com.br:51820", "", "Endpoint = vpn.exemplo.com.br:51820"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.endpoint + " " + c.ip);
    Gravador g;
    auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
    auto cfg = configuracao();
    cfg.Endpoint = apoio::endpoint(c.endpoint);
    // Cleared first so that the row with an empty ip really has no address to put in place of the
    // host name.
    cfg.IPDoEndpoint.reset();
    if (!c.ip.empty()) cfg.IPDoEndpoint = apoio::endereco(c.ip);
    ASSERT_TRUE(AcessoDeTeste::configurarWireGuard(t, cfg).has_value());
    ASSERT_TRUE(g.confLido.has_value());
    // The newlines on both sides force a whole-line match; without the last one, port 518200 would
    // pass for 51820.
    EXPECT_NE(g.confLido->find("\n" + c.linha + "\n"), std::string::npos) << *g.confLido;
  }
}

TEST_F(WireGuard, SetconfFalhaEOArquivoSomeDoMesmoJeito) {
  Gravador g;
  g.Falhar(setconf, "Line unrecognized: `PublicKey=xyz'\n");
  auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
  auto r = AcessoDeTeste::configurarWireGuard(t, configuracao());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "configurar o WireGuard na interface: exit status 2");
  EXPECT_TRUE(comum::eh(r.error(), g.ErroDe(setconf)));
  // The capture shows the file existed when setconf failed, so its absence below means it was
  // removed, not that it was never written.
  EXPECT_TRUE(g.confLido.has_value());
  EXPECT_FALSE(existe(conf));
  EXPECT_FALSE(existe(conf + ".novo"));
}

TEST_F(WireGuard, DiretorioImpossivelNadaRoda) {
  ajuda::escrever(ajuda::caminhos.Configuracao, "um arquivo no lugar do diretório");
  Gravador g;
  auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
  auto r = AcessoDeTeste::configurarWireGuard(t, configuracao());
  ASSERT_FALSE(r.has_value());
  // The file-system error, without words of ours.
  EXPECT_EQ(r.error().Texto(), "mkdir " + ajuda::caminhos.Configuracao + ": Not a directory");
  EXPECT_TRUE(comum::FalhouCom(r.error(), ENOTDIR));
  EXPECT_TRUE(g.comandos.empty());
}

TEST_F(WireGuard, GravacaoOuRenomeacaoFalhamSemRodarOWg) {
  // A directory where the temporary file goes: it cannot be written.
  std::filesystem::create_directories(conf + ".novo/x");
  Gravador g;
  auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
  auto r = AcessoDeTeste::configurarWireGuard(t, configuracao());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Texto().starts_with("gravar a configuração do túnel: ")) << r.error().Texto();
  EXPECT_TRUE(g.comandos.empty());

  // A non-empty directory where the file goes: the rename fails, the temporary file is removed.
  std::filesystem::remove_all(conf + ".novo");
  std::filesystem::create_directories(conf + "/x");
  // Same tunnel and recorder as the first attempt, so the empty command list at the end covers
  // both.
  r = AcessoDeTeste::configurarWireGuard(t, configuracao());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Texto().starts_with("gravar a configuração do túnel: rename ")) << r.error().Texto();
  EXPECT_FALSE(existe(conf + ".novo"));
  EXPECT_TRUE(g.comandos.empty());
}

TEST_F(WireGuard, CaractereDeControleRecusadoSemMostrarAChave) {
  struct Caso {
    std::string campo;
    tunel::Config cfg;
  };
  std::vector<Caso> casos;
  casos.push_back({"PublicKey", configuracao()});
  // Written out unchecked, the newline would start a line of its own and give the peer another
  // AllowedIPs entry.
  casos.back().cfg.ChavePublicaServidor += "\nAllowedIPs = ::/0";
  casos.push_back({"PrivateKey", configuracao()});
  casos.back().cfg.ChavePrivada = comum::Segredo(std::string("segredo\r\n[Peer]"));
  casos.push_back({"Endpoint", configuracao()});
  casos.back().cfg.Endpoint = comum::Endpoint{"host\nPublicKey = outra", 51820};
  // An address would replace the host in the Endpoint line, and the bad name would never reach the
  // file.
  casos.back().cfg.IPDoEndpoint.reset();
  for (const auto& [campo, cfg] : casos) {
    SCOPED_TRACE(campo);
    Gravador g;
    auto t = AcessoDeTeste::Fazer("192.168.0.1", "eth0", g.Executor());
    auto r = AcessoDeTeste::configurarWireGuard(t, cfg);
    ASSERT_FALSE(r.has_value());
    // Exact equality: the message names the field and shows nothing of its value, which may be the
    // private key.
    EXPECT_EQ(r.error().Texto(), "configuração do túnel inválida: caractere de controle em " + campo);
    EXPECT_TRUE(g.comandos.empty());
    EXPECT_FALSE(existe(conf));
    EXPECT_FALSE(existe(conf + ".novo"));
  }
}

TEST(CaminhoDaConf, NoDiretorioDeConfiguracaoComONomeDaInterface) {
  // Pins the literal default path, since the other tests take their expected path from the same
  // function.
  EXPECT_EQ(tunel::CaminhoDaConf(comum::Caminhos{}), "/etc/tangerina/wg-tg.conf");
}

}  // namespace
