/*
 * Exercises the file helpers of comum on a real temporary directory: creating directories, writing
 * and replacing files, reading, removing, and asking about links and paths. The fixture gives each
 * test a fresh directory and a known umask and undoes both afterwards, so a test may change the
 * mask or leave files behind. Where the cause of a failure matters it is matched by errno through
 * FalhouCom, and what is left on disk is checked besides the returned result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "comum/comum.hpp"

namespace {
class Arquivos : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char modelo[] = "/tmp/tangerina-arquivos.XXXXXX";
    dir_ = mkdtemp(modelo);
    // The umask belongs to the whole process, so the old value is kept for TearDown. With 022
    // fixed here, the expected modes do not depend on the shell that runs the tests.
    antiga_ = umask(022);
  }
  void TearDown() override {
    umask(antiga_);
    std::filesystem::remove_all(dir_);
  }
  static mode_t modo(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t antiga_;
};
}  // namespace

TEST_F(Arquivos, CriarDiretorioComPaisEModo) {
  std::string alvo = dir_ + "/a/b/c";
  ASSERT_TRUE(comum::CriarDiretorio(alvo, 0700));
  EXPECT_EQ(modo(dir_ + "/a"), 0700u);
  EXPECT_EQ(modo(alvo), 0700u);
  EXPECT_TRUE(comum::CriarDiretorio(alvo, 0755));  // existing: fine, mode kept
  EXPECT_EQ(modo(alvo), 0700u);
  std::ofstream(dir_ + "/arquivo") << "x";
  EXPECT_FALSE(comum::CriarDiretorio(dir_ + "/arquivo/sub", 0700));
  EXPECT_FALSE(comum::CriarDiretorio(dir_ + "/arquivo", 0700));
  // A dangling link is no directory, though mkdir reports that something exists there.
  ASSERT_EQ(symlink((dir_ + "/sumiu").c_str(), (dir_ + "/link").c_str()), 0);
  auto pendente = comum::CriarDiretorio(dir_ + "/link", 0700);
  ASSERT_FALSE(pendente);
  EXPECT_TRUE(comum::FalhouCom(pendente.error(), EEXIST));
}

TEST_F(Arquivos, SubstituirTrocaDeUmaVezComModoNovo) {
  std::string alvo = dir_ + "/estado.json";
  // A leftover temporary file with a loose mode must not lend its mode to the result.
  std::ofstream(alvo + ".novo") << "lixo";
  // The chmod is needed because the mask of 022 would have left the stream's file at 0644.
  chmod((alvo + ".novo").c_str(), 0666);
  ASSERT_TRUE(comum::SubstituirArquivo(alvo, "conteúdo", 0600));
  EXPECT_EQ(*comum::LerArquivo(alvo), "conteúdo");
  EXPECT_EQ(modo(alvo), 0600u);
  EXPECT_FALSE(std::filesystem::exists(alvo + ".novo"));

  auto falha = comum::SubstituirArquivo(dir_ + "/nao/existe", "x", 0600);
  ASSERT_FALSE(falha);
  EXPECT_TRUE(comum::FalhouCom(falha.error(), ENOENT));
}

TEST_F(Arquivos, LerERemover) {
  auto r = comum::LerArquivo(dir_ + "/nada");
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::FalhouCom(r.error(), ENOENT));
  EXPECT_TRUE(comum::RemoverSeExistir(dir_ + "/nada"));
  std::ofstream(dir_ + "/algo") << "x";
  EXPECT_TRUE(comum::RemoverSeExistir(dir_ + "/algo"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/algo"));
}

TEST_F(Arquivos, FalhaNoRenomearLimpaOTemporarioEPreservaOAlvo) {
  // The target is a directory that is not empty: the rename fails after the write succeeded.
  std::string alvo = dir_ + "/alvo";
  ASSERT_TRUE(comum::CriarDiretorio(alvo + "/dentro", 0700));
  auto r = comum::SubstituirArquivo(alvo, "novo", 0600);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(alvo + ".novo"));
  EXPECT_TRUE(std::filesystem::is_directory(alvo + "/dentro"));
}

TEST_F(Arquivos, LinkNoLugarDoTemporarioNaoESeguido) {
  // A link left where the temporary file goes must not redirect the write elsewhere.
  std::string fora = dir_ + "/fora";
  std::ofstream(fora) << "intacto";
  std::string alvo = dir_ + "/estado";
  ASSERT_EQ(symlink(fora.c_str(), (alvo + ".novo").c_str()), 0);
  ASSERT_TRUE(comum::SubstituirArquivo(alvo, "segredo", 0600));
  EXPECT_EQ(*comum::LerArquivo(fora), "intacto");
  EXPECT_EQ(*comum::LerArquivo(alvo), "segredo");
  EXPECT_FALSE(std::filesystem::is_symlink(alvo));
}

TEST_F(Arquivos, ModoExatoApesarDaMascara) {
  umask(077);
  std::string alvo = dir_ + "/d/arquivo";
  ASSERT_TRUE(comum::CriarDiretorio(dir_ + "/d", 0755));
  EXPECT_EQ(modo(dir_ + "/d"), 0700u);  // directories follow the mask
  // Under a mask of 077 a plain open asking for 0640 would give 0600, so the expected 0640 shows
  // that files, unlike directories, get the exact mode.
  ASSERT_TRUE(comum::EscreverArquivoNovo(alvo, "x", 0640));
  EXPECT_EQ(modo(alvo), 0640u);
}

TEST_F(Arquivos, LinkEDiretorioDeUmCaminho) {
  const std::string alvo = dir_ + "/alvo", link = dir_ + "/link";
  ASSERT_EQ(::symlink("alvo-que-nao-existe", link.c_str()), 0);
  std::ofstream(alvo) << "x";
  EXPECT_TRUE(comum::EhLink(link));  // a dangling link is still a link
  EXPECT_FALSE(comum::EhLink(alvo));
  EXPECT_FALSE(comum::EhLink(dir_ + "/nada"));
  EXPECT_TRUE(comum::HaAlgoEm(link));
  EXPECT_TRUE(comum::HaAlgoEm(alvo));
  EXPECT_FALSE(comum::HaAlgoEm(dir_ + "/nada"));
  // A file directly under the root gives "/" and not an empty string, and a bare name gives ".".
  for (const auto& [caminho, diretorio] : {std::pair{"/run/tangerinad.sock", "/run"}, std::pair{"/x", "/"},
                                           std::pair{"x", "."}, std::pair{"a/b/c", "a/b"}}) {
    EXPECT_EQ(comum::DiretorioDe(caminho), diretorio) << caminho;
  }
}
