// The plain-file applier on the real /etc/resolv.conf of the sandbox: what was there before the
// first application, a symbolic link included, must come back byte for byte.

#include <sys/mount.h>

#include "ajuda.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ajuda::existe;
using ajuda::ler;
using ajuda::link;

const std::string resolv = dns::CaminhoDoResolvConf;
const std::string backup = dns::CaminhoDoBackup;
const std::string temporario = dns::CaminhoTemporarioDoResolvConf;
const std::string alvoExterno = "/run/alvo/resolv.conf";
const std::string conteudoExterno = "# gerado por outro\nnameserver 192.168.0.1\nsearch lan\n";

std::string aplicado(const std::string& resolvedor) {
  return "# escrito pelo Tangerina enquanto a VPN está ligada\n"
         "# o arquivo anterior está em /etc/tangerina/resolv.conf.antes-do-tangerina\n"
         "nameserver " +
         resolvedor + "\n";
}

// How /etc/resolv.conf looked before the first application.
struct Inicio {
  std::string nome;
  std::optional<std::string> arquivo;  // a plain file with these bytes
  std::optional<std::string> alvo;     // or a link with this target text
  std::string backupEsperado;
};

const std::string cabecalho = "# tangerina: isto era um link para ";
const std::string plano = "nameserver 192.168.0.1\n# sem fim de linha\0 e um nulo\tnameserver 1.1.1.1"s;

const Inicio inicios[] = {
    {"arquivo", plano, {}, plano},
    {"link relativo", {}, "../run/alvo/resolv.conf", cabecalho + "../run/alvo/resolv.conf\n" + conteudoExterno},
    {"link absoluto", {}, alvoExterno, cabecalho + alvoExterno + "\n" + conteudoExterno},
    {"link pendente", {}, "../run/alvo/nao-existe", cabecalho + "../run/alvo/nao-existe\n"},
    {"sem arquivo", {}, {}, ""},
};

void preparar(const Inicio& i) {
  ajuda::escrever(alvoExterno, conteudoExterno);
  if (i.arquivo) ajuda::escrever(resolv, *i.arquivo);
  if (i.alvo) fs::create_symlink(*i.alvo, resolv);
}

// /etc/resolv.conf is as it was before the first application.
void conferirRestaurado(const Inicio& i) {
  if (i.alvo) {
    EXPECT_EQ(link(resolv), i.alvo);
  } else {
    EXPECT_EQ(link(resolv), std::nullopt);
    EXPECT_EQ(ler(resolv), i.arquivo.value_or(""));  // no file at all comes back as an empty one
  }
  EXPECT_EQ(ler(alvoExterno), conteudoExterno);
}

void conferirNadaPendente() {
  EXPECT_FALSE(existe(backup));
  EXPECT_FALSE(existe(dns::CaminhoDoMarcador));
  EXPECT_FALSE(existe(temporario));
  EXPECT_FALSE(dns::ModoPendente().Pendente);
}

// A read-only /etc for the length of a test, through a read-only bind mount of /etc over itself
// in the sandbox's own mount namespace; /etc/tangerina gets a writable tmpfs so that the backup
// can still be made and only the replacement of /etc/resolv.conf fails.
class EtcSomenteLeitura {
 public:
  EtcSomenteLeitura() {
    fs::create_directories(dns::DiretorioDoBackup);
    ligado_ = ::mount("/etc", "/etc", nullptr, MS_BIND, nullptr) == 0;
    if (!ligado_) return;
    somenteLeitura_ = ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    tmpfs_ = ::mount("tmpfs", dns::DiretorioDoBackup.c_str(), "tmpfs", 0, "mode=0700") == 0;
  }
  ~EtcSomenteLeitura() {
    // Undo only what was mounted here: the sandbox's own overlay on /etc must stay.
    if (tmpfs_) ::umount(dns::DiretorioDoBackup.c_str());
    if (ligado_) ::umount("/etc");
  }
  bool Ok() const { return ligado_ && somenteLeitura_ && tmpfs_; }

 private:
  bool ligado_ = false, somenteLeitura_ = false, tmpfs_ = false;
};

class Arquivo : public ajuda::Caixa {
 protected:
  // A tight file-creation mask must not change the modes the files are created with.
  Arquivo() : mascaraAntiga_(::umask(077)) {}
  ~Arquivo() override { ::umask(mascaraAntiga_); }
  dns::arquivo aplicador;

 private:
  mode_t mascaraAntiga_;
};

TEST_F(Arquivo, AplicarReaplicarEReverterGuardamOAnteriorByteAByte) {
  for (const auto& i : inicios) {
    SCOPED_TRACE(i.nome);
    SetUp();
    preparar(i);

    ASSERT_TRUE(aplicador.Aplicar("wg-tg", "10.8.0.1"));
    EXPECT_EQ(ler(backup), i.backupEsperado);
    EXPECT_EQ(ajuda::modo(backup), 0600u);
    EXPECT_EQ(ajuda::modo(dns::DiretorioDoBackup), 0700u);
    EXPECT_EQ(link(resolv), std::nullopt);
    EXPECT_EQ(ler(resolv), aplicado("10.8.0.1"));
    EXPECT_EQ(ajuda::modo(resolv), 0644u);
    EXPECT_EQ(ler(dns::CaminhoDoMarcador), "resolv.conf direto");
    EXPECT_EQ(ler(alvoExterno), conteudoExterno);  // a link's target is never written
    EXPECT_FALSE(existe(temporario));

    // Applying again before a revert (as after a crash) keeps the first backup.
    ASSERT_TRUE(aplicador.Aplicar("wg-tg", "10.8.0.2"));
    EXPECT_EQ(ler(backup), i.backupEsperado);
    EXPECT_EQ(ler(resolv), aplicado("10.8.0.2"));

    ASSERT_TRUE(aplicador.Reverter("wg-tg"));
    conferirRestaurado(i);
    conferirNadaPendente();
  }
}

TEST_F(Arquivo, ReverterRecriaOLinkDoCabecalhoSemBrancosNasPontas) {
  ASSERT_TRUE(comum::CriarDiretorio(dns::DiretorioDoBackup, 0700));
  ajuda::escrever(backup, cabecalho + "../run/alvo/resolv.conf \t \nnameserver 192.168.0.1\n");
  ajuda::escrever(resolv, aplicado("10.8.0.1"));
  ASSERT_TRUE(dns::marcar(sistema::ModoArquivo));
  ASSERT_TRUE(aplicador.Reverter("wg-tg"));
  EXPECT_EQ(link(resolv), "../run/alvo/resolv.conf");
  conferirNadaPendente();
}

TEST_F(Arquivo, ReverterSemBackupSoTiraOMarcador) {
  ajuda::escrever(resolv, "nameserver 192.168.0.1\n");
  ASSERT_TRUE(dns::marcar(sistema::ModoArquivo));
  ASSERT_TRUE(aplicador.Reverter("wg-tg"));
  EXPECT_EQ(ler(resolv), "nameserver 192.168.0.1\n");
  conferirNadaPendente();
  ASSERT_TRUE(aplicador.Reverter("wg-tg"));  // and with nothing at all
}

TEST_F(Arquivo, FalhasAntesDaTrocaNaoMudamNada) {
  struct Caso {
    std::string nome;
    std::function<void()> preparar;
    std::string mensagem;
  };
  const Caso casos[] = {
      {"sem /etc/tangerina", [] { ajuda::escrever(dns::DiretorioDoBackup, ""); },
       "mkdir /etc/tangerina: Not a directory"},
      {"resolv.conf ilegível",
       [] {
         fs::remove(resolv);
         fs::create_directories(resolv);
       },
       "ler o resolv.conf atual: read /etc/resolv.conf: Is a directory"},
      {"backup impossível", [] { fs::create_directories(backup + ".novo/preso"); },
       "guardar o resolv.conf original: open /etc/tangerina/resolv.conf.antes-do-tangerina.novo: Is a directory"},
      // A target the one-line header could not give back as it is.
      {"alvo com quebra de linha",
       [] {
         fs::remove(resolv);
         fs::create_symlink("../run/alvo/a\nb", resolv);
       },
       "o resolv.conf é um link para \"../run/alvo/a\\nb\", que não daria para recriar igual depois; nada foi "
       "mudado"},
      {"alvo com branco no fim",
       [] {
         fs::remove(resolv);
         fs::create_symlink("../run/alvo/resolv.conf ", resolv);
       },
       "o resolv.conf é um link para \"../run/alvo/resolv.conf \", que não daria para recriar igual depois; nada "
       "foi mudado"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    SetUp();
    ajuda::escrever(resolv, "nameserver 192.168.0.1\n");
    c.preparar();
    auto antesArquivo = ler(resolv);
    auto antesLink = link(resolv);
    auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), c.mensagem);
    EXPECT_EQ(ler(resolv), antesArquivo);
    EXPECT_EQ(link(resolv), antesLink);
    EXPECT_FALSE(existe(backup));
    EXPECT_FALSE(existe(dns::CaminhoDoMarcador));
  }
}

TEST_F(Arquivo, TrocaQueFalhaComEtcSomenteLeitura) {
  // A plain file: the new one would only take its place by a rename, so it stays untouched and
  // the backup made for it goes.
  {
    ajuda::escrever(resolv, plano);
    EtcSomenteLeitura ro;
    ASSERT_TRUE(ro.Ok());
    auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), "escrever o resolv.conf: open /etc/.resolv.conf.tangerina: Read-only file system");
    EXPECT_TRUE(comum::FalhouCom(r.error(), EROFS));
    EXPECT_EQ(ler(resolv), plano);
    EXPECT_FALSE(existe(backup));
    EXPECT_FALSE(dns::ModoPendente().Pendente);
  }
  // A link that cannot even be removed: still the link, and no backup left.
  SetUp();
  ajuda::escrever(alvoExterno, conteudoExterno);
  fs::create_symlink("../run/alvo/resolv.conf", resolv);
  {
    EtcSomenteLeitura ro;
    ASSERT_TRUE(ro.Ok());
    auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), "remover o link do resolv.conf: remove /etc/resolv.conf: Read-only file system");
    EXPECT_EQ(link(resolv), "../run/alvo/resolv.conf");
    EXPECT_FALSE(existe(backup));
    EXPECT_FALSE(dns::ModoPendente().Pendente);
  }
}

TEST_F(Arquivo, TrocaQueFalhaDepoisDeApagarOLinkGuardaOBackup) {
  ajuda::escrever(alvoExterno, conteudoExterno);
  fs::create_symlink("../run/alvo/resolv.conf", resolv);
  // The temporary name taken by a directory: the link is gone before writing fails.
  fs::create_directories(temporario + "/preso");
  auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "escrever o resolv.conf: open /etc/.resolv.conf.tangerina: Is a directory");
  EXPECT_FALSE(existe(resolv));
  EXPECT_EQ(ler(backup), cabecalho + "../run/alvo/resolv.conf\n" + conteudoExterno);
  EXPECT_FALSE(existe(dns::CaminhoDoMarcador));
  // The daemon's next start sees the backup and reverts through the plain-file applier.
  auto p = dns::ModoPendente();
  EXPECT_EQ(p.Modo, sistema::ModoArquivo);
  EXPECT_TRUE(p.Pendente);

  // Trying again while the obstacle stays: the backup from before is not this call's to delete.
  ASSERT_FALSE(aplicador.Aplicar("wg-tg", "10.8.0.1"));
  EXPECT_EQ(ler(backup), cabecalho + "../run/alvo/resolv.conf\n" + conteudoExterno);

  ASSERT_TRUE(aplicador.Reverter("wg-tg"));
  EXPECT_EQ(link(resolv), "../run/alvo/resolv.conf");
  EXPECT_EQ(ler(resolv), conteudoExterno);
  EXPECT_FALSE(existe(backup));
}

TEST_F(Arquivo, ReverterInterrompidoPodeSerRepetido) {
  for (const auto& i : {inicios[0], inicios[1]}) {
    SCOPED_TRACE(i.nome);
    SetUp();
    preparar(i);
    ASSERT_TRUE(aplicador.Aplicar("wg-tg", "10.8.0.1"));

    // Plain backup: the temporary name is taken. Link: /etc/resolv.conf became a directory
    // that neither the deletion nor the new link can replace.
    std::string obstaculo = i.alvo ? resolv : temporario;
    if (i.alvo) fs::remove(resolv);
    fs::create_directories(obstaculo + "/preso");
    auto r = aplicador.Reverter("wg-tg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), i.alvo ? "recriar o link do resolv.conf: symlink ../run/alvo/resolv.conf "
                                          "/etc/resolv.conf: File exists"
                                        : "escrever o resolv.conf: open /etc/.resolv.conf.tangerina: Is a directory");
    EXPECT_EQ(ler(backup), i.backupEsperado);
    EXPECT_EQ(ler(dns::CaminhoDoMarcador), "resolv.conf direto");
    EXPECT_EQ(dns::ModoPendente().Modo, sistema::ModoArquivo);

    fs::remove_all(obstaculo);
    ASSERT_TRUE(aplicador.Reverter("wg-tg"));
    conferirRestaurado(i);
    conferirNadaPendente();
  }
}

}  // namespace
