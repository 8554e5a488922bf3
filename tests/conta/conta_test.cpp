/*
 * Checks how the account record is located, written, read and deleted, using real files in a
 * temporary directory that XDG_CONFIG_HOME points to. Tests lay out or inspect
 * `tangerina/conta.json` directly and go through Gravar, Ler and Apagar, so both the bytes on disk
 * and the returned values are covered. Missing or unusable content must come back as ErrSemConta,
 * while other read failures keep their own error. The last test runs several writing processes
 * against one reader, which must see whole records throughout.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apoio/apoio.hpp"
#include "conta/conta.hpp"

namespace {

namespace fs = std::filesystem;

using apoio::Ambiente;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void escrever(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}
// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with values such as 0600.
mode_t modo(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Conta : public ::testing::Test {
 protected:
  void SetUp() override {
    char molde[] = "/tmp/teste-conta-XXXXXX";
    ASSERT_NE(::mkdtemp(molde), nullptr);
    raiz = molde;
    // The mask belongs to the whole process and some tests set it to 0. A fixed start makes modes
    // repeatable, and TearDown puts the old one back for later tests.
    mascaraAntes = ::umask(022);
  }
  void TearDown() override {
    ::umask(mascaraAntes);
    fs::remove_all(raiz);
  }
  fs::path raiz;
  mode_t mascaraAntes = 0;
};

TEST_F(Conta, DiretorioVemDoAmbienteESemEleTudoFalha) {
  struct Caso {
    const char* xdg;
    const char* home;
    std::string esperado;  // empty: an error
  };
  // Paths are normalised as text: `//cfg//a/./b/../` becomes `/cfg/a`, and `..` cannot climb above
  // the root, so `/casa/../../ana` gives `/ana`. An empty XDG_CONFIG_HOME counts as unset and
  // falls back to HOME; relative paths stay relative and `~` is not expanded.
  const std::vector<Caso> casos = {
      {"/cfg", "/casa", "/cfg/tangerina"},
      {"/cfg/", "/casa", "/cfg/tangerina"},
      {"//cfg//a/./b/../", nullptr, "/cfg/a/tangerina"},
      {"", "/casa/ana", "/casa/ana/.config/tangerina"},
      {nullptr, "/casa/ana/", "/casa/ana/.config/tangerina"},
      {nullptr, "/casa/../../ana", "/ana/.config/tangerina"},
      {"rel/cfg", "/casa", "rel/cfg/tangerina"},
      {"../cfg", "/casa", "../cfg/tangerina"},
      {"./", "/casa", "tangerina"},
      {"~/cfg", "/casa", "~/cfg/tangerina"},
      {"/cfg", nullptr, "/cfg/tangerina"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : casos) {
    Ambiente xdg("XDG_CONFIG_HOME", c.xdg);
    Ambiente home("HOME", c.home);
    auto dir = conta::Diretorio();
    std::string nome = std::string(c.xdg ? c.xdg : "(unset)") + " | " + (c.home ? c.home : "(unset)");
    if (c.esperado.empty()) {
      ASSERT_FALSE(dir) << nome;
      EXPECT_TRUE(dir.error().Texto().starts_with("não achei o seu diretório pessoal: ")) << dir.error().Texto();
      ASSERT_NE(dir.error().Causa(), nullptr);
      // With no directory to use, reading, writing and deleting must each report failure instead
      // of choosing some other place.
      EXPECT_FALSE(conta::Ler());
      EXPECT_FALSE(conta::Gravar({"t", "e", {}, ""}));
      EXPECT_FALSE(conta::Apagar());
    } else {
      ASSERT_TRUE(dir) << nome;
      EXPECT_EQ(*dir, c.esperado) << nome;
    }
  }
}

TEST_F(Conta, GravadaEmBytesExatosELidaDeVolta) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  // The last two values are nanoseconds and the offset in minutes: 120'000'000 is written as `.12`
  // and -180 as `-03:00`.
  comum::Instante expira{2026, 5, 6, 7, 8, 9, 120'000'000, -180};
  conta::Guardada g{"tok<&>\"", "ana@exemplo.com", expira, "ap-1"};
  ASSERT_TRUE(conta::Gravar(g));
  EXPECT_EQ(ler(raiz / "tangerina/conta.json"),
            "{\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\\\"\",\n"
            "  \"email\": \"ana@exemplo.com\",\n"
            "  \"expira_em\": \"2026-05-06T07:08:09.12-03:00\",\n"
            "  \"aparelho_id\": \"ap-1\"\n"
            "}");
  auto lida = conta::Ler();
  ASSERT_TRUE(lida) << lida.error().Texto();
  EXPECT_EQ(lida->Token, g.Token);
  EXPECT_EQ(lida->Email, g.Email);
  EXPECT_EQ(lida->ExpiraEm, expira);
  EXPECT_EQ(lida->AparelhoID, "ap-1");

  // No device yet and an expiry that did not parse at login.
  ASSERT_TRUE(conta::Gravar({"t", "e", {}, ""}));
  // An empty device id leaves its member out, whereas a zero expiry is still written, as the first
  // instant of year 1.
  EXPECT_EQ(ler(raiz / "tangerina/conta.json"),
            "{\n  \"token\": \"t\",\n  \"email\": \"e\",\n  \"expira_em\": \"0001-01-01T00:00:00Z\"\n}");
  lida = conta::Ler();
  ASSERT_TRUE(lida);
  EXPECT_TRUE(lida->ExpiraEm.Zero());
  EXPECT_EQ(lida->AparelhoID, "");
}

TEST_F(Conta, LidaComMembrosEmQualquerOrdemECaixa) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  fs::create_directories(raiz / "tangerina");
  // Member names match in any case, the unknown `novo` is skipped with its nested value, and the
  // expiry keeps both its nanosecond and its offset.
  escrever(
      raiz / "tangerina/conta.json",
      R"({"APARELHO_ID":"x","Expira_Em":"2026-01-02T03:04:05.000000001+05:30","novo":[1,{}],"Email":"e","TOKEN":"t"})");
  auto lida = conta::Ler();
  ASSERT_TRUE(lida) << lida.error().Texto();
  EXPECT_EQ(lida->Token, "t");
  EXPECT_EQ(lida->Email, "e");
  EXPECT_EQ(lida->AparelhoID, "x");
  EXPECT_EQ(comum::EscreverRfc3339(lida->ExpiraEm), "2026-01-02T03:04:05.000000001+05:30");

  escrever(raiz / "tangerina/conta.json", R"({"token":"t"})");
  lida = conta::Ler();
  ASSERT_TRUE(lida);
  EXPECT_TRUE(lida->ExpiraEm.Zero());
}

TEST_F(Conta, ArquivosInutilizaveisSaoSemConta) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  auto r = conta::Ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), conta::ErrSemConta)) << "no directory at all";
  fs::create_directories(raiz / "tangerina");
  r = conta::Ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), conta::ErrSemConta)) << "no file";
  EXPECT_EQ(r.error().Texto(), "sem conta neste computador");

  // Valid JSON is not enough: the token must be a non-empty string and nothing may follow the
  // object. A missing expiry is accepted elsewhere, but one that is present and malformed, such as
  // a blank in place of `T`, makes the whole record unusable.
  for (std::string conteudo :
       {"", "não é json", "null", "[]", "{}", R"({"token":""})", R"({"email":"e"})", R"({"token":"t"} lixo)",
        R"({"token":"t","expira_em":"ontem"})", R"({"token":"t","expira_em":"2026-01-02 03:04:05Z"})",
        R"({"token":"t","expira_em":1700000000})", R"({"token":5})", "{\"token\":\"t\""}) {
    escrever(raiz / "tangerina/conta.json", conteudo);
    r = conta::Ler();
    ASSERT_FALSE(r) << conteudo;
    EXPECT_TRUE(comum::eh(r.error(), conta::ErrSemConta)) << conteudo << ": " << r.error().Texto();
  }
}

TEST_F(Conta, FalhaDeLeituraQueNaoEhFaltaPassaAdiante) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  // Reading a directory fails with EISDIR even for root, whom permission bits would not stop.
  fs::create_directories(raiz / "tangerina/conta.json");  // a directory where the file should be
  auto r = conta::Ler();
  ASSERT_FALSE(r);
  EXPECT_FALSE(comum::eh(r.error(), conta::ErrSemConta)) << r.error().Texto();
  EXPECT_TRUE(comum::FalhouCom(r.error(), EISDIR)) << r.error().Texto();
}

TEST_F(Conta, DiretoriosNovosEm0700OsExistentesMantemOModoEArquivoEm0600) {
  ::umask(0);
  // Neither `a` nor `b` exists yet, so one write has to create three levels. With the mask at 0,
  // the modes seen are those the code asked for.
  Ambiente xdg("XDG_CONFIG_HOME", (raiz / "a/b").c_str());
  ASSERT_TRUE(conta::Gravar({"t", "e", {}, ""}));
  EXPECT_EQ(modo(raiz / "a"), 0700u);
  EXPECT_EQ(modo(raiz / "a/b"), 0700u);
  EXPECT_EQ(modo(raiz / "a/b/tangerina"), 0700u);
  EXPECT_EQ(modo(raiz / "a/b/tangerina/conta.json"), 0600u);
  EXPECT_FALSE(fs::exists(raiz / "a/b/tangerina/conta.json.novo"));

  // An existing directory keeps its mode.
  Ambiente xdg2("XDG_CONFIG_HOME", (raiz / "c").c_str());
  fs::create_directories(raiz / "c/tangerina");
  ::chmod((raiz / "c/tangerina").c_str(), 0755);
  ASSERT_TRUE(conta::Gravar({"t", "e", {}, ""}));
  EXPECT_EQ(modo(raiz / "c/tangerina"), 0755u);
  EXPECT_EQ(modo(raiz / "c/tangerina/conta.json"), 0600u);
}

TEST_F(Conta, TemporarioQueSobrouEhSubstituidoENuncaLido) {
  ::umask(0);
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  fs::create_directories(raiz / "tangerina");
  // The leftover is a complete record, so reading it by mistake would succeed with the token
  // `restos`.
  escrever(raiz / "tangerina/conta.json.novo", R"({"token":"restos"})");
  ::chmod((raiz / "tangerina/conta.json.novo").c_str(), 0666);
  auto r = conta::Ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), conta::ErrSemConta)) << "a leftover is not an account";

  ASSERT_TRUE(conta::Gravar({"novo", "e", {}, ""}));
  EXPECT_FALSE(fs::exists(raiz / "tangerina/conta.json.novo"));
  // Opening an existing file keeps its mode; reusing the 0666 leftover and renaming it would carry
  // that mode over to the account.
  EXPECT_EQ(modo(raiz / "tangerina/conta.json"), 0600u) << "the bearer token never ends up readable by others";
  r = conta::Ler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token, "novo");
}

TEST_F(Conta, GravacaoQueFalhaDeixaOArquivoAnterior) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  ASSERT_TRUE(conta::Gravar({"antigo", "e", {}, ""}));
  std::string antes = ler(raiz / "tangerina/conta.json");
  // A directory with something inside can be neither opened for writing nor removed by a plain
  // unlink or rmdir.
  fs::create_directories(raiz / "tangerina/conta.json.novo/x");  // the temporary name cannot be made
  auto r = conta::Gravar({"novo", "e", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(ler(raiz / "tangerina/conta.json"), antes);

  // A directory path that runs through a file cannot be made either.
  Ambiente xdg2("XDG_CONFIG_HOME", (raiz / "tangerina/conta.json").c_str());
  // The configuration path now ends in a regular file, so no `tangerina` directory can be made
  // below it.
  EXPECT_FALSE(conta::Gravar({"novo", "e", {}, ""}));
  EXPECT_EQ(ler(raiz / "tangerina/conta.json"), antes);
}

TEST_F(Conta, ApagarSemNadaParaApagarDaCertoEOutrasFalhasSaoRelatadas) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  EXPECT_TRUE(conta::Apagar()) << "no directory";
  ASSERT_TRUE(conta::Gravar({"t", "e", {}, ""}));
  ASSERT_TRUE(conta::Apagar());
  EXPECT_FALSE(fs::exists(raiz / "tangerina/conta.json"));
  EXPECT_TRUE(conta::Apagar()) << "twice";
  auto r = conta::Ler();
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), conta::ErrSemConta));
  fs::create_directories(raiz / "tangerina/conta.json/x");
  EXPECT_FALSE(conta::Apagar()) << "a failure other than a missing file is reported";
}

TEST_F(Conta, EscritoresSimultaneosNuncaDeixamArquivoQuebradoOuMisturado) {
  Ambiente xdg("XDG_CONFIG_HOME", raiz.c_str());
  // Records of very different sizes, so a mixture or a cut shows as a broken file.
  auto registro = [](int i) {
    // Sizes run from 200 bytes of `a` for 0 to 9200 of `d` for 3. The digit in the email lets a
    // reader rebuild the token it should find.
    return conta::Guardada{std::string(200 + 3000 * i, static_cast<char>('a' + i)), "e" + std::to_string(i), {}, ""};
  };
  // A record exists before any writer starts, so every later read must succeed and a missing file
  // counts as bad.
  ASSERT_TRUE(conta::Gravar(registro(0)));
  constexpr int Escritores = 4;
  constexpr int Vezes = 60;
  std::vector<pid_t> filhos;
  for (int i = 0; i < Escritores; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never returns into the test runner or reaches
    // TearDown, which would delete the directory under the other processes.
    if (pid == 0) {
      int falhas = 0;
      for (int n = 0; n < Vezes; ++n) falhas += conta::Gravar(registro(i)) ? 0 : 1;
      ::_exit(falhas == 0 ? 0 : 1);
    }
    filhos.push_back(pid);
  }
  int leituras = 0;
  int ruins = 0;
  // Each pass reads once and then polls the writers; the loop ends on the first pass that finds
  // none still running.
  for (bool acabou = false; !acabou;) {
    auto lida = conta::Ler();
    ++leituras;
    if (!lida) {
      ++ruins;
    } else {
      int i = lida->Email.back() - '0';
      if (lida->Token != registro(i).Token) ++ruins;
    }
    acabou = true;
    for (auto& p : filhos) {
      // Zero marks a writer already collected. Passing it to waitpid would mean any child of the
      // process group.
      if (p == 0) continue;
      int estado = 0;
      if (::waitpid(p, &estado, WNOHANG) == 0) {
        acabou = false;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "a writer failed";
      p = 0;
    }
  }
  EXPECT_EQ(ruins, 0) << "of " << leituras << " reads";
  auto fim = conta::Ler();
  ASSERT_TRUE(fim);
  // Any writer may finish last, so the check is that the surviving email and token belong
  // together.
  EXPECT_EQ(fim->Token, registro(fim->Email.back() - '0').Token);
  EXPECT_FALSE(fs::exists(raiz / "tangerina/conta.json.novo"));
}

}  // namespace
