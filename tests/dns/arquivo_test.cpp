// The plain-file applier on a resolver file of the test's own: what was there before the first
// application, a symbolic link included, must come back byte for byte.

#include "ajuda.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ajuda::existe;
using ajuda::ler;
using ajuda::link;

using ajuda::caminhos;
const std::string resolv = caminhos.ResolvConf;
const std::string backup = caminhos.BackupDoResolvConf();
const std::string temporario = caminhos.ResolvConfTemporario();
const std::string alvoExterno = ajuda::run + "/alvo/resolv.conf";
const std::string conteudoExterno = "# gerado por outro\nnameserver 192.168.0.1\nsearch lan\n";

std::string aplicado(const std::string& resolvedor) {
  return "# escrito pelo Tangerina enquanto a VPN está ligada\n"
         "# o arquivo anterior está em " +
         backup + "\nnameserver " + resolvedor + "\n";
}

// How the resolver file looked before the first application.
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

// The resolver file is as it was before the first application.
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
  EXPECT_FALSE(existe(caminhos.MarcadorDoDNS()));
  EXPECT_FALSE(existe(temporario));
  EXPECT_FALSE(dns::ModoPendente(caminhos).Pendente);
}

class Arquivo : public ajuda::Raiz {
 protected:
  // A tight file-creation mask must not change the modes the files are created with.
  Arquivo() : mascaraAntiga_(::umask(077)) {}
  ~Arquivo() override { ::umask(mascaraAntiga_); }
  dns::arquivo aplicador{caminhos};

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
    EXPECT_EQ(ajuda::modo(caminhos.Configuracao), 0700u);
    EXPECT_EQ(link(resolv), std::nullopt);
    EXPECT_EQ(ler(resolv), aplicado("10.8.0.1"));
    EXPECT_EQ(ajuda::modo(resolv), 0644u);
    EXPECT_EQ(ler(caminhos.MarcadorDoDNS()), "resolv.conf direto");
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
  ASSERT_TRUE(comum::CriarDiretorio(caminhos.Configuracao, 0700));
  ajuda::escrever(backup, cabecalho + "../run/alvo/resolv.conf \t \nnameserver 192.168.0.1\n");
  ajuda::escrever(resolv, aplicado("10.8.0.1"));
  ASSERT_TRUE(dns::marcar(caminhos, sistema::ModoArquivo));
  ASSERT_TRUE(aplicador.Reverter("wg-tg"));
  EXPECT_EQ(link(resolv), "../run/alvo/resolv.conf");
  conferirNadaPendente();
}

TEST_F(Arquivo, ReverterSemBackupSoTiraOMarcador) {
  ajuda::escrever(resolv, "nameserver 192.168.0.1\n");
  ASSERT_TRUE(dns::marcar(caminhos, sistema::ModoArquivo));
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
      {"sem /etc/tangerina", [] { ajuda::escrever(caminhos.Configuracao, ""); },
       "mkdir " + caminhos.Configuracao + ": Not a directory"},
      {"resolv.conf ilegível",
       [] {
         fs::remove(resolv);
         fs::create_directories(resolv);
       },
       "ler o resolv.conf atual: read " + resolv + ": Is a directory"},
      {"backup impossível", [] { fs::create_directories(backup + ".novo/preso"); },
       "guardar o resolv.conf original: open " + backup + ".novo: Is a directory"},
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
    EXPECT_FALSE(existe(caminhos.MarcadorDoDNS()));
  }
}

TEST_F(Arquivo, TrocaQueFalhaDepoisDeApagarOLinkGuardaOBackup) {
  ajuda::escrever(alvoExterno, conteudoExterno);
  fs::create_symlink("../run/alvo/resolv.conf", resolv);
  // The temporary name taken by a directory: the link is gone before writing fails.
  fs::create_directories(temporario + "/preso");
  auto r = aplicador.Aplicar("wg-tg", "10.8.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "escrever o resolv.conf: open " + temporario + ": Is a directory");
  EXPECT_FALSE(existe(resolv));
  EXPECT_EQ(ler(backup), cabecalho + "../run/alvo/resolv.conf\n" + conteudoExterno);
  EXPECT_FALSE(existe(caminhos.MarcadorDoDNS()));
  // The daemon's next start sees the backup and reverts through the plain-file applier.
  auto p = dns::ModoPendente(caminhos);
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

    // Plain backup: the temporary name is taken. Link: the resolver file became a directory
    // that neither the deletion nor the new link can replace.
    std::string obstaculo = i.alvo ? resolv : temporario;
    if (i.alvo) fs::remove(resolv);
    fs::create_directories(obstaculo + "/preso");
    auto r = aplicador.Reverter("wg-tg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), i.alvo ? "recriar o link do resolv.conf: symlink ../run/alvo/resolv.conf " + resolv +
                                              ": File exists"
                                        : "escrever o resolv.conf: open " + temporario + ": Is a directory");
    EXPECT_EQ(ler(backup), i.backupEsperado);
    EXPECT_EQ(ler(caminhos.MarcadorDoDNS()), "resolv.conf direto");
    EXPECT_EQ(dns::ModoPendente(caminhos).Modo, sistema::ModoArquivo);

    fs::remove_all(obstaculo);
    ASSERT_TRUE(aplicador.Reverter("wg-tg"));
    conferirRestaurado(i);
    conferirNadaPendente();
  }
}

}  // namespace
