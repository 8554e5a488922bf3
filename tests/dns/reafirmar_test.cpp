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
// Both texts are plain resolver files with different contents, so comparing whole texts tells
// which one ended up in the resolver file and which in the backup.
const std::string original = "nameserver 192.168.0.1\n";
const std::string doDhcp = "# gerado pelo cliente DHCP\nnameserver 10.1.1.1\nsearch rede-nova\n";

class Reafirmar : public ajuda::Raiz {
 protected:
  // Leaves each test of the fixture already connected: the plain-file applier has run once over
  // `original`, so the backup holds that text and the marker is written before the test body
  // starts.
  void SetUp() override {
    ajuda::Raiz::SetUp();
    ajuda::escrever(resolv, original);
    dns::arquivo a(caminhos);
    ASSERT_TRUE(a.Aplicar("wg-tg", "10.78.0.1").has_value());
    // The applied text is read back instead of being spelled out here, so later checks ask for the
    // same bytes that Aplicar wrote. It has to differ from `original`, or a rewritten file could
    // not be told from an untouched one.
    aplicado = ler(resolv).value_or("");
    ASSERT_NE(aplicado, original);
  }
  // Another program renames its file over the resolver file.
  void trocarPorFora(const std::string& conteudo) {
    // Written under a neighbouring name first: a rename replaces the target in one step and works
    // only within one filesystem.
    ajuda::escrever(resolv + ".dhcp", conteudo);
    fs::rename(resolv + ".dhcp", resolv);
  }
  std::string aplicado;
};

TEST_F(Reafirmar, ArquivoDeOutroViraOBackupEONossoVolta) {
  // Nothing has changed since SetUp, so the call only recognises the tunnel's own file. A new
  // `arquivo` is built for each call, so the answer cannot depend on state kept in the object that
  // applied it.
  auto r = dns::arquivo(caminhos).Reafirmar("wg-tg", "10.78.0.1", true);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(*r, dns::Reafirmacao::Nosso);
  EXPECT_EQ(ler(backup), original);

  trocarPorFora(doDhcp);
  r = dns::arquivo(caminhos).Reafirmar("wg-tg", "10.78.0.1", true);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(*r, dns::Reafirmacao::Reescrito);
  EXPECT_EQ(ler(resolv), aplicado);
  EXPECT_EQ(ler(backup), doDhcp);
  // The adopted text is as private as a first backup, and the `.novo` name does not stay behind.
  EXPECT_EQ(ajuda::modo(backup), 0600u);
  EXPECT_FALSE(existe(backup + ".novo"));

  // The tear-down gives back what the other program wrote, not the stale original.
  dns::arquivo a(caminhos);
  ASSERT_TRUE(a.Reverter("wg-tg").has_value());
  EXPECT_EQ(ler(resolv), doDhcp);
  EXPECT_FALSE(existe(backup));
}

// With the last argument false, the foreign text is still saved for the tear-down but the resolver
// file is not touched, so both files end up holding the same text.
TEST_F(Reafirmar, SemReescreverSoGuardaONovo) {
  trocarPorFora(doDhcp);
  auto r = dns::arquivo(caminhos).Reafirmar("wg-tg", "10.78.0.1", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::Reafirmacao::Adotado);
  EXPECT_EQ(ler(resolv), doDhcp);
  EXPECT_EQ(ler(backup), doDhcp);
}

// A missing file offers no text to adopt. The backup must keep the original, or the tear-down
// would have lost what it is meant to restore.
TEST_F(Reafirmar, RemovidoEhReescritoComOBackupIntacto) {
  fs::remove(resolv);
  auto r = dns::arquivo(caminhos).Reafirmar("wg-tg", "10.78.0.1", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::Reafirmacao::Reescrito);
  EXPECT_EQ(ler(resolv), aplicado);
  EXPECT_EQ(ler(backup), original);
}

TEST_F(Reafirmar, LinkNaoEhDisputadoEFicaDepoisDeDesconectar) {
  fs::remove(resolv);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolv);
  auto r = dns::arquivo(caminhos).Reafirmar("wg-tg", "10.78.0.1", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dns::Reafirmacao::Link);
  EXPECT_EQ(link(resolv), "../run/systemd/resolve/stub-resolv.conf");
  // The backup goes, because restoring it later would put an old plain file over the link its new
  // owner made.
  EXPECT_FALSE(existe(backup));

  // The tear-down (marker still saying plain file) leaves the link where it is.
  EXPECT_TRUE(dns::ModoPendente(caminhos).Pendente);
  dns::arquivo a(caminhos);
  ASSERT_TRUE(a.Reverter("wg-tg").has_value());
  EXPECT_EQ(link(resolv), "../run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(dns::ModoPendente(caminhos).Pendente);
}

// Reaffirming runs the two resolvectl steps in the reverse order of Aplicar, which sets the server
// first and the domain second.
TEST(ReafirmarResolved, DominioAntesDoServidor) {
  std::vector<std::vector<std::string>> rodados;
  comum::Executor exec = [&](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
    std::vector<std::string> linha{programa};
    linha.insert(linha.end(), args.begin(), args.end());
    rodados.push_back(linha);
    // An Execucao built with no arguments carries no error, so it counts as success.
    return comum::Execucao{};
  };
  ASSERT_TRUE(dns::resolved(exec, caminhos).Reafirmar("wg-tg", "10.78.0.1", true).has_value());
  const std::vector<std::vector<std::string>> esperado = {{"resolvectl", "domain", "wg-tg", "~."},
                                                         {"resolvectl", "dns", "wg-tg", "10.78.0.1"}};
  EXPECT_EQ(rodados, esperado);

  // A failed domain step sets no server.
  rodados.clear();
  exec = [&](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
    rodados.push_back({programa, args[0]});
    return comum::Execucao{"", comum::Erro("exit status 1")};
  };
  auto r = dns::resolved(exec, caminhos).Reafirmar("wg-tg", "10.78.0.1", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(),
            "o systemd-resolved reiniciou e não consegui configurar de novo o DNS do túnel: resolvectl domain: exit "
            "status 1");
  // One recorded call shows that the `dns` step was not tried after `domain` failed.
  EXPECT_EQ(rodados.size(), 1u);
}

}  // namespace

TEST(Vigiado, CadaAplicadorDizOQueOPodeDesfazer) {
  const comum::Executor nuncaChamado = [](std::string_view, const std::string&, const std::vector<std::string>&) {
    ADD_FAILURE() << "nothing runs to say what to follow";
    return comum::Execucao{};
  };
  struct Caso {
    sistema::ModoDNS modo;
    std::vector<std::string> arquivos;
    std::vector<std::string> nomes;
  };
  // Each mode is undone in a different place: the plain file by its path, the resolvconf record by
  // its file under /run, and systemd-resolved by its bus name, with no file to follow.
  for (const auto& c : std::vector<Caso>{
           {sistema::ModoArquivo, {caminhos.ResolvConf}, {}},
           {sistema::ModoResolvconf, {"/run/resolvconf/interface/tun.wg-tg"}, {}},
           {sistema::ModoResolved, {}, {"org.freedesktop.resolve1"}},
       }) {
    SCOPED_TRACE(sistema::Texto(c.modo));
    auto a = dns::Para(c.modo, nuncaChamado, caminhos);
    ASSERT_TRUE(a.has_value());
    const dns::Vigiado v = (*a)->OQueVigiar("wg-tg");
    EXPECT_EQ(v.Arquivos, c.arquivos);
    EXPECT_EQ(v.NomesNoBarramento, c.nomes);
  }
}

TEST_F(Reafirmar, RegistroDoResolvconfQueSumiuEhPostoDeVolta) {
  // The record lives under the machine's /run, where this test (outside the sandbox) finds none
  // for "wg-tg-teste": so it is missing, and is added again exactly as the bring-up adds it.
  std::vector<std::string> rodados;
  std::string entrada;
  bool falhar = false;
  const comum::Executor exec = [&](std::string_view e, const std::string& programa,
                                   const std::vector<std::string>& args) {
    std::string linha = programa;
    for (const auto& a : args) linha += " " + a;
    rodados.push_back(linha);
    entrada = std::string(e);
    // `falhar` is captured by reference, so setting it later makes the same applier's next call
    // fail.
    return falhar ? comum::Execucao{"sem permissão\n", comum::Erro("exit status 1")} : comum::Execucao{};
  };
  dns::resolvconf a(exec, caminhos);
  // The last argument is false here and the record is still added: for resolvconf it does not hold
  // the rewrite back, as it does for the plain file.
  auto r = a.Reafirmar("wg-tg-teste", "10.78.0.1", false);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(*r, dns::Reafirmacao::Reescrito);
  EXPECT_EQ(rodados, std::vector<std::string>{"resolvconf -a tun.wg-tg-teste -m 0 -x"});
  EXPECT_EQ(entrada, "nameserver 10.78.0.1\n");

  falhar = true;
  r = a.Reafirmar("wg-tg-teste", "10.78.0.1", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(),
            "o registro do túnel no resolvconf sumiu e não consegui pô-lo de volta: resolvconf -a: exit status 1 "
            "(sem permissão)");
}
