// Keeping DNS on the tunnel while connected: another program's resolver file becomes what
// the tear-down restores, and the tunnel's file is written again; a link is left to its owner.

#include <vector>

#include "ajuda.hpp"

namespace {

namespace fs = std::filesystem;
using ajuda::existe;
using ajuda::ler;
using ajuda::link;

using ajuda::caminhos;
const std::string resolv = caminhos.ResolvConf;
const std::string backup = caminhos.BackupDoResolvConf();
const std::string original = "nameserver 192.168.0.1\n";
const std::string doDhcp = "# gerado pelo cliente DHCP\nnameserver 10.1.1.1\nsearch rede-nova\n";

class Reafirmar : public ajuda::Raiz {
 protected:
  void SetUp() override {
    ajuda::Raiz::SetUp();
    ajuda::escrever(resolv, original);
    dns::arquivo a(caminhos);
    ASSERT_TRUE(a.Aplicar("wg-tg", "10.78.0.1").has_value());
    aplicado = ler(resolv).value_or("");
    ASSERT_NE(aplicado, original);
  }
  // Another program renames its file over the resolver file.
  void trocarPorFora(const std::string& conteudo) {
    ajuda::escrever(resolv + ".dhcp", conteudo);
    fs::rename(resolv + ".dhcp", resolv);
  }
  std::string aplicado;
};

TEST_F(Reafirmar, ArquivoDeOutroViraOBackupEONossoVolta) {
  auto r = dns::ReafirmarArquivo(caminhos, "10.78.0.1", true);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(*r, dns::EstadoDoResolvConf::Nosso);
  EXPECT_EQ(ler(backup), original);

  trocarPorFora(doDhcp);
  r = dns::ReafirmarArquivo(caminhos, "10.78.0.1", true);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(*r, dns::EstadoDoResolvConf::Reescrito);
  EXPECT_EQ(ler(resolv), aplicado);
  EXPECT_EQ(ler(backup), doDhcp);
  EXPECT_EQ(ajuda::modo(backup), 0600u);
  EXPECT_FALSE(existe(backup + ".novo"));

  // The tear-down gives back what the other program wrote, not the stale original.
  dns::arquivo a(caminhos);
  ASSERT_TRUE(a.Reverter("wg-tg").has_value());
  EXPECT_EQ(ler(resolv), doDhcp);
  EXPECT_FALSE(existe(backup));
}

TEST_F(Reafirmar, SemReescreverSoGuardaONovo) {
  trocarPorFora(doDhcp);
  auto r = dns::ReafirmarArquivo(caminhos, "10.78.0.1", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::EstadoDoResolvConf::Adotado);
  EXPECT_EQ(ler(resolv), doDhcp);
  EXPECT_EQ(ler(backup), doDhcp);
}

TEST_F(Reafirmar, RemovidoEhReescritoComOBackupIntacto) {
  fs::remove(resolv);
  auto r = dns::ReafirmarArquivo(caminhos, "10.78.0.1", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::EstadoDoResolvConf::Reescrito);
  EXPECT_EQ(ler(resolv), aplicado);
  EXPECT_EQ(ler(backup), original);
}

TEST_F(Reafirmar, LinkNaoEhDisputadoEFicaDepoisDeDesconectar) {
  fs::remove(resolv);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolv);
  auto r = dns::ReafirmarArquivo(caminhos, "10.78.0.1", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::EstadoDoResolvConf::Link);
  EXPECT_EQ(link(resolv), "../run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(existe(backup));

  // The tear-down (marker still saying plain file) leaves the link where it is.
  EXPECT_TRUE(dns::ModoPendente(caminhos).Pendente);
  dns::arquivo a(caminhos);
  ASSERT_TRUE(a.Reverter("wg-tg").has_value());
  EXPECT_EQ(link(resolv), "../run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(dns::ModoPendente(caminhos).Pendente);
}

TEST(ReafirmarResolved, DominioAntesDoServidor) {
  std::vector<std::vector<std::string>> rodados;
  comum::Executor exec = [&](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
    std::vector<std::string> linha{programa};
    linha.insert(linha.end(), args.begin(), args.end());
    rodados.push_back(linha);
    return comum::Execucao{};
  };
  ASSERT_TRUE(dns::ReafirmarResolved(exec, "wg-tg", "10.78.0.1").has_value());
  const std::vector<std::vector<std::string>> esperado = {{"resolvectl", "domain", "wg-tg", "~."},
                                                         {"resolvectl", "dns", "wg-tg", "10.78.0.1"}};
  EXPECT_EQ(rodados, esperado);

  // A failed domain step sets no server.
  rodados.clear();
  exec = [&](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
    rodados.push_back({programa, args[0]});
    return comum::Execucao{"", comum::Erro("exit status 1")};
  };
  auto r = dns::ReafirmarResolved(exec, "wg-tg", "10.78.0.1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "resolvectl domain: exit status 1");
  EXPECT_EQ(rodados.size(), 1u);
}

}  // namespace
