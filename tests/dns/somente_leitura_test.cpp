// The plain-file applier when /etc itself is read-only: nothing can take the resolver file's
// place, so it stays as it was and no backup is left behind. A read-only /etc needs a mount of
// its own, so this one runs in the sandbox, on the machine's real places.

#include <sys/mount.h>

#include "ajuda.hpp"

namespace {

namespace fs = std::filesystem;
using ajuda::existe;
using ajuda::ler;
using ajuda::link;

const comum::Caminhos padrao;
const std::string resolv = padrao.ResolvConf;
const std::string backup = padrao.BackupDoResolvConf();

// A read-only /etc for the length of a test, through a read-only bind mount of /etc over itself
// in the sandbox's own mount namespace; /etc/tangerina gets a writable tmpfs so that the backup
// can still be made and only the replacement of /etc/resolv.conf fails.
class EtcSomenteLeitura {
 public:
  EtcSomenteLeitura() {
    fs::create_directories(padrao.Configuracao);
    ligado_ = ::mount("/etc", "/etc", nullptr, MS_BIND, nullptr) == 0;
    if (!ligado_) return;
    somenteLeitura_ = ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    tmpfs_ = ::mount("tmpfs", padrao.Configuracao.c_str(), "tmpfs", 0, "mode=0700") == 0;
  }
  ~EtcSomenteLeitura() {
    // Undo only what was mounted here: the sandbox's own overlay on /etc must stay.
    if (tmpfs_) ::umount(padrao.Configuracao.c_str());
    if (ligado_) ::umount("/etc");
  }
  bool Ok() const { return ligado_ && somenteLeitura_ && tmpfs_; }

 private:
  bool ligado_ = false, somenteLeitura_ = false, tmpfs_ = false;
};

class SomenteLeitura : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ajuda::naCaixa()) << "este teste muda /etc e /run: rode-o com tests/caixa/caixa";
    for (const std::string& p : {resolv, padrao.ResolvConfTemporario(), padrao.Configuracao, padrao.Execucao,
                                 std::string("/run/alvo")}) {
      std::error_code ec;
      fs::remove_all(p, ec);
      ASSERT_FALSE(existe(p)) << p;
    }
    fs::create_directories("/run/alvo");
  }
  dns::arquivo aplicador{padrao};
};

TEST_F(SomenteLeitura, TrocaQueFalhaDeixaTudoComoEstava) {
  // A plain file: the new one would only take its place by a rename, so it stays untouched and
  // the backup made for it goes.
  {
    ajuda::escrever(resolv, "nameserver 192.168.0.1\n");
    EtcSomenteLeitura ro;
    ASSERT_TRUE(ro.Ok());
    auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), "escrever o resolv.conf: open /etc/.resolv.conf.tangerina: Read-only file system");
    EXPECT_TRUE(comum::FalhouCom(r.error(), EROFS));
    EXPECT_EQ(ler(resolv), "nameserver 192.168.0.1\n");
    EXPECT_FALSE(existe(backup));
    EXPECT_FALSE(dns::ModoPendente(padrao).Pendente);
  }
  // A link that cannot even be removed: still the link, and no backup left.
  SetUp();
  ajuda::escrever("/run/alvo/resolv.conf", "nameserver 192.168.0.1\n");
  fs::create_symlink("../run/alvo/resolv.conf", resolv);
  {
    EtcSomenteLeitura ro;
    ASSERT_TRUE(ro.Ok());
    auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), "remover o link do resolv.conf: remove /etc/resolv.conf: Read-only file system");
    EXPECT_EQ(link(resolv), "../run/alvo/resolv.conf");
    EXPECT_FALSE(existe(backup));
    EXPECT_FALSE(dns::ModoPendente(padrao).Pendente);
  }
}

}  // namespace
