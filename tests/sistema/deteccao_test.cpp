// Detection on real files: /etc/resolv.conf, /run/systemd/resolve, /run/resolvconf and fake
// programs on PATH. Runs inside the sandbox (private /etc overlay and a fresh /run).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apoio/apoio.hpp"
#include "comum/comum.hpp"
#include "sistema/sistema.hpp"

namespace fs = std::filesystem;

namespace {

// Checks how sistema::DetectarDNS and sistema::Diagnosticar classify a machine, using real files,
// symbolic links and small shell scripts instead of mocks. SetUp clears the paths that detection
// looks at and narrows PATH to one empty directory. Each test then builds its own situation with
// escrever, programa and link, and compares the returned mode and facts. The paths are fixed and
// shared, so two of these tests must not run at once in the same sandbox.
const fs::path resolvConf = "/etc/resolv.conf";
const fs::path bin = "/run/teste-sistema-bin";

// The stream is a temporary, closed at the end of the statement, so the whole content is on disk
// before detection runs. An existing symbolic link is followed and its target overwritten; link()
// replaces the link itself.
void escrever(const fs::path& caminho, const std::string& conteudo) {
  fs::create_directories(caminho.parent_path());
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << conteudo;
}

// Mode 0750 supplies the execute bit that a PATH search needs. The interpreter is an absolute
// path, so scripts still start with PATH narrowed to bin. Calling again with the same name
// replaces the body.
void programa(const std::string& nome, const std::string& corpo = "exit 0") {
  escrever(bin / nome, "#!/bin/sh\n" + corpo + "\n");
  fs::permissions(bin / nome, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// create_symlink fails if the path exists, hence the removal, which takes away a link and not its
// target. The target is stored as plain text, so it may be relative or dangling.
void link(const std::string& alvo, const fs::path& caminho) {
  fs::remove(caminho);
  fs::create_symlink(alvo, caminho);
}

class Deteccao : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must stay ahead of the removals: GTEST_FAIL returns from SetUp and gtest then skips the test
    // body, so nothing is deleted when the sandbox check fails.
    if (!apoio::naCaixa()) GTEST_FAIL() << "este teste muda /etc e /run: rode-o dentro de tests/caixa/caixa";
    const char* p = std::getenv("PATH");
    // Copied into a string because setenv below may invalidate the pointer; a null pointer cannot
    // initialise a std::string.
    pathAntes_ = p ? p : "";
    fs::remove(resolvConf);
    fs::remove_all("/run/systemd");
    fs::remove_all("/run/resolvconf");
    fs::remove_all(bin);
    fs::create_directories(bin);
    // Only our fake programs: the machine's own resolvectl, resolvconf, wg or modinfo must not count.
    ::setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", pathAntes_.c_str(), 1); }

  std::string pathAntes_;
};

TEST_F(Deteccao, LinksParaOSystemdResolved) {
  // The stub file, with the relative target a distribution installs.
  escrever("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
  // The target resolves from /etc, the link's directory, giving
  // /run/systemd/resolve/stub-resolv.conf. AlvoDoLink is expected to keep the unresolved text.
  link("../run/systemd/resolve/stub-resolv.conf", resolvConf);
  auto [modo, f] = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoResolved);
  EXPECT_TRUE(f.ResolvConfEhLink);
  EXPECT_EQ(f.AlvoDoLink, "../run/systemd/resolve/stub-resolv.conf");
  EXPECT_TRUE(f.ResolvConfExiste);
  EXPECT_TRUE(f.TemStub);

  // The upstream file: no stub inside, the target text alone decides.
  escrever("/run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\n");
  link("/run/systemd/resolve/resolv.conf", resolvConf);
  std::tie(modo, f) = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoResolved);
  EXPECT_FALSE(f.TemStub);

  // Dangling, still systemd's.
  link("/run/systemd/resolve/sumiu.conf", resolvConf);
  std::tie(modo, f) = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoResolved);
  EXPECT_TRUE(f.ResolvConfEhLink);
  EXPECT_FALSE(f.ResolvConfExiste);
}

TEST_F(Deteccao, SemArquivoOuLinkPendenteEhDesconhecido) {
  auto [modo, f] = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoDesconhecido);
  EXPECT_EQ(f, sistema::FatosDNS{});

  // Also dangling, but unlike sumiu.conf above the target is not under systemd's directory, so the
  // mode stays unknown.
  link("/run/nada/resolv.conf", resolvConf);
  std::tie(modo, f) = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoDesconhecido);
  EXPECT_TRUE(f.ResolvConfEhLink);
  EXPECT_EQ(f.AlvoDoLink, "/run/nada/resolv.conf");
  EXPECT_FALSE(f.ResolvConfExiste);
}

TEST_F(Deteccao, ServidoresDeUmArquivoComum) {
  struct Caso {
    const char* conteudo;
    sistema::ModoDNS esperado;
  };
  // 71680 bytes, above the 65536 of 64 KiB.
  const std::string linhaLonga(70 * 1024, 'x');
  const Caso casos[] = {
      {"nameserver 127.0.0.53\n", sistema::ModoResolved},
      {"nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 127.0.0.54\n", sistema::ModoResolved},
      {"search lan\n  \tnameserver\t127.0.0.53   \n", sistema::ModoResolved},
      {"nameserver 127.0.0.53 a-mais\n", sistema::ModoResolved},
      {"nameserver 127.0.0.53", sistema::ModoResolved},  // no line feed at the end
      {"nameserver 192.168.0.1\r\nnameserver 127.0.0.53\r\n", sistema::ModoResolved},
      {"# nameserver 127.0.0.53\n", sistema::ModoArquivo},
      {"; nameserver 127.0.0.53\n", sistema::ModoArquivo},
      {"  # nameserver 127.0.0.53\n", sistema::ModoArquivo},
      {"Nameserver 127.0.0.53\nNAMESERVER 127.0.0.54\n", sistema::ModoArquivo},
      {"nameserver\nnameserver\n", sistema::ModoArquivo},
      {"nameserver 127.0.0.053\nnameserver 127.0.0.53.\nnameserver ::ffff:127.0.0.53\n", sistema::ModoArquivo},
      {"nameserver 192.168.0.1\n", sistema::ModoArquivo},
      {"", sistema::ModoArquivo},
  };
  for (const auto& c : casos) {
    escrever(resolvConf, c.conteudo);
    EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, c.esperado) << c.conteudo;
  }
  // A line longer than 64 KiB ends the reading; what came before it stands.
  escrever(resolvConf, "nameserver 127.0.0.53\n" + linhaLonga + "\n");
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoResolved);
  // With the long line first, reading stops before the nameserver line, so nothing points to
  // systemd-resolved.
  escrever(resolvConf, linhaLonga + "\nnameserver 127.0.0.53\n");
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoArquivo);
  // The exact limit: 65536 spaces, not counting the line feed, are still accepted as one blank
  // line, and reading reaches the nameserver after it.
  escrever(resolvConf, std::string(64 * 1024, ' ') + "\nnameserver 127.0.0.53\n");
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoResolved);
}

TEST_F(Deteccao, ResolvconfAliasDoResolvectlNaoEhClassico) {
  escrever(resolvConf, "nameserver 192.168.0.1\n");
  programa("resolvectl");
  fs::create_symlink("resolvectl", bin / "resolvconf");
  auto [modo, f] = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoArquivo);
  EXPECT_TRUE(f.TemResolvectl);
  EXPECT_FALSE(f.TemResolvconfClassico);

  // Even with /run/resolvconf present, the alias does not make it "resolvconf".
  fs::create_directories("/run/resolvconf");
  std::tie(modo, f) = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoArquivo);
  // The directory alone sets ResolvconfGerencia; ModoResolvconf also needs a classic resolvconf
  // program.
  EXPECT_TRUE(f.ResolvconfGerencia);
  EXPECT_FALSE(f.TemResolvconfClassico);

  // A chain of links that ends at resolvectl is the alias too.
  fs::create_directories("/run/outro");
  fs::remove(bin / "resolvconf");
  // Dangling until the next line creates its target. The first hop is still named resolvconf, so
  // only following the chain to its end reveals resolvectl.
  fs::create_symlink("/run/outro/resolvconf", bin / "resolvconf");
  fs::create_symlink(bin / "resolvectl", "/run/outro/resolvconf");
  EXPECT_FALSE(sistema::DetectarDNS(comum::Caminhos{}).second.TemResolvconfClassico);
}

TEST_F(Deteccao, ResolvconfClassico) {
  escrever(resolvConf, "nameserver 192.168.0.1\n");
  programa("resolvconf");
  auto [modo, f] = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoArquivo);
  EXPECT_TRUE(f.TemResolvconfClassico);
  EXPECT_FALSE(f.ResolvconfGerencia);
  EXPECT_FALSE(f.TemResolvectl);

  // /run/resolvconf as a plain file does not count; as a directory it does.
  escrever("/run/resolvconf", "");
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoArquivo);
  // The plain file has to go first, since create_directories fails where a non-directory already
  // has the name.
  fs::remove("/run/resolvconf");
  fs::create_directories("/run/resolvconf");
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoResolvconf);

  // A link into resolvconf's own directory is enough, even before /run/resolvconf exists elsewhere.
  fs::remove_all("/run/resolvconf");
  escrever("/run/rc/resolvconf/resolv.conf", "nameserver 192.168.0.1\n");
  link("/run/rc/resolvconf/resolv.conf", resolvConf);
  std::tie(modo, f) = sistema::DetectarDNS(comum::Caminhos{});
  EXPECT_EQ(modo, sistema::ModoResolvconf);
  EXPECT_TRUE(f.ResolvconfGerencia);

  // A resolvconf that is not executable is not on the search path.
  fs::permissions(bin / "resolvconf", fs::perms::owner_read | fs::perms::owner_write);
  // Mode 0600 leaves no execute bit, so even root cannot run it. The link still points into a
  // resolvconf directory, so the lost program alone turns ModoResolvconf into ModoArquivo.
  EXPECT_EQ(sistema::DetectarDNS(comum::Caminhos{}).first, sistema::ModoArquivo);
}

TEST_F(Deteccao, DiagnosticoSemWireGuardComResolvectl) {
  // /sys/module reflects the running kernel, so with the module loaded the expected false could
  // not be relied on.
  if (fs::exists("/sys/module/wireguard")) GTEST_SKIP() << "o kernel desta máquina tem WireGuard";
  escrever(resolvConf, "nameserver 9.9.9.9\n");
  programa("resolvectl");
  // The last flag is the warning: resolvectl is on PATH, yet the mode is not ModoResolved.
  EXPECT_EQ(sistema::Diagnosticar(comum::Caminhos{}), (sistema::Diagnostico{sistema::ModoArquivo, false, false, true}));

  // Governed by systemd-resolved: no warning.
  escrever(resolvConf, "nameserver 127.0.0.53\n");
  EXPECT_EQ(sistema::Diagnosticar(comum::Caminhos{}), (sistema::Diagnostico{sistema::ModoResolved, false, false, false}));
}

TEST_F(Deteccao, DiagnosticoPerguntaAoModinfoEAchaWg) {
  if (fs::exists("/sys/module/wireguard")) GTEST_SKIP() << "o kernel desta máquina tem WireGuard";
  const fs::path registro = "/run/teste-sistema-modinfo";
  fs::remove(registro);
  escrever(resolvConf, "nameserver 9.9.9.9\n");
  programa("wg");
  // The script appends its arguments to a log, so a second call would show up as a second line.
  // The noise on both streams must not affect the result.
  programa("modinfo", "echo \"$@\" >> " + registro.string() + "\necho barulho; echo barulho >&2\nexit 0");
  auto d = sistema::Diagnosticar(comum::Caminhos{});
  EXPECT_TRUE(d.WireGuardNoKernel);
  EXPECT_TRUE(d.FerramentaWg);
  // The mode is ModoArquivo here too, but without resolvectl on PATH there is nothing to warn
  // about.
  EXPECT_FALSE(d.ResolvedNaoGoverna);
  EXPECT_EQ(comum::LerArquivo(registro).value_or("?"), "wireguard\n");

  // Same program, other exit status: a failing modinfo means no WireGuard in the kernel.
  programa("modinfo", "exit 1");
  EXPECT_FALSE(sistema::Diagnosticar(comum::Caminhos{}).WireGuardNoKernel);
}

}  // namespace
