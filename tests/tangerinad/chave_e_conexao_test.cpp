// The device key, the stored connection and the intent marker, on the real paths inside the
// sandbox (private /etc overlay, fresh /run). The key tests use the real `wg` behind a wrapper
// that records each subcommand.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comum/comum.hpp"
#include "conexao_guardada.hpp"
#include "servico.hpp"

namespace fs = std::filesystem;

namespace {

// The daemon's own places: this program runs in the sandbox, whose /etc and /run are its own.
const comum::Caminhos caminhos;

// SetUp puts this directory first on PATH, so the code under test finds the wrapper here before
// the `wg` in /usr/bin.
const fs::path bin = "/run/teste-chave-bin";
// One line per wrapper call, in call order. The tests compare its whole text, so SetUp removes it,
// and its absence means that `wg` never ran through the wrapper.
const fs::path registroDoWg = "/run/teste-chave-wg.log";

// The stream is a temporary, so the content is flushed and the file closed by the end of the
// statement, before any program reads it. A new file gets its mode from the umask; an existing one
// keeps its mode.
void escrever(const fs::path& caminho, const std::string& conteudo) {
  fs::create_directories(caminho.parent_path());
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << conteudo;
}

std::string ler(const fs::path& caminho) {
  return comum::LerArquivo(caminho).value_or("<sem arquivo>");
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the setuid, setgid and sticky bits: 0100600 gives 0600. A missing path gives 0,
// which matches none of the expected modes.
mode_t modo(const fs::path& caminho) {
  struct stat st {};
  if (::lstat(caminho.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything the daemon writes to standard error while it lives.
class CapturaDoLog {
 public:
  // Redirects descriptor 2 itself, so both stdio output and direct writes land in the file. The
  // flush comes first so that text already buffered goes to the old destination and not into the
  // capture.
  CapturaDoLog() {
    std::fflush(stderr);
    antes_ = ::dup(2);
    int fd = ::open(arquivo_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores standard error even when a failed ASSERT leaves the test before Texto() is called.
  ~CapturaDoLog() { Parar(); }
  // Ends the capture before reading, so what is written afterwards is not in the text. Call it
  // after the last request whose log matters.
  std::string Texto() {
    Parar();
    return ler(arquivo_);
  }

 private:
  // Runs from both Texto() and the destructor. The -1 makes the second run do nothing; otherwise
  // it would use a descriptor number already closed and perhaps reused.
  void Parar() {
    if (antes_ < 0) return;
    ::dup2(antes_, 2);
    ::close(antes_);
    antes_ = -1;
  }
  // The path is fixed and truncated by each new capture, so two captures must not be alive at
  // once.
  const char* arquivo_ = "/run/teste-chave-log";
  int antes_ = -1;
};

class ChaveEConexaoGuardada : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TANGERINA_CAIXA_BASE") == nullptr || ::getuid() != 0) {
      GTEST_FAIL() << "este teste muda /etc e /run: rode-o dentro de tests/caixa/caixa";
    }
    // Looked up before PATH changes. The wrapper runs this absolute path; a lookup after the
    // change could lead it back to itself.
    wgReal_ = comum::ProcurarNoPath("wg");
    const char* p = std::getenv("PATH");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    pathAntes_ = p ? p : "";
    fs::remove_all("/etc/tangerina");
    fs::remove_all("/run/tangerina");
    fs::remove_all(bin);
    fs::remove(registroDoWg);
    fs::create_directories(bin);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", pathAntes_.c_str(), 1);
    fs::remove_all("/etc/tangerina");
    fs::remove_all("/run/tangerina");
  }

  // A `wg` on PATH: by default the real one, recording its first argument.
  void wg(const std::string& antes = "") {
    ASSERT_FALSE(wgReal_.empty()) << "wireguard-tools não está instalado";
    // The line is recorded first, then `antes` runs, and exec hands the tool the same standard
    // input, output and exit status. A call of `wg genkey` thus adds the line "genkey" and
    // otherwise behaves like the real one.
    escrever(bin / "wg",
             "#!/bin/sh\necho \"$1\" >> " + registroDoWg.string() + "\n" + antes + "\nexec " + wgReal_ + " \"$@\"\n");
    // A file made by ofstream is not executable, so without this the wrapper could not be started.
    fs::permissions(bin / "wg", fs::perms::owner_all);
  }
  // Only our directory on PATH, without `wg`.
  void semWg() {
    // Both steps are needed: removing the wrapper alone would let the lookup reach /usr/bin/wg.
    // The short PATH stays until TearDown, and a later wg() still works because the wrapper goes
    // into this same directory.
    fs::remove(bin / "wg");
    ::setenv("PATH", bin.c_str(), 1);
  }

  // Computes the expected public key independently. It calls the real tool by absolute path, so
  // the record of wrapper calls does not change.
  std::string pubkeyDe(const std::string& privada) {
    auto r = comum::ExecutorReal(privada, wgReal_, {"pubkey"});
    EXPECT_TRUE(r.Ok());
    return std::string(comum::Aparar(r.saida));
  }

  std::string wgReal_;
  std::string pathAntes_;
};

TEST_F(ChaveEConexaoGuardada, PrimeiraChaveCriaDiretorioEArquivoFechadosEDepoisReusa) {
  wg();
  ::umask(0);  // the modes must not depend on a permissive mask
  tangerinad::Servico servico;
  // Starts before the first request and is read after the second, so the search for the private
  // key covers the log of both.
  CapturaDoLog log;
  auto r = servico.chavePublica();
  ::umask(022);
  ASSERT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(modo("/etc/tangerina"), 0700);
  EXPECT_EQ(modo(caminhos.Chave()), 0600);
  std::string privada = ler(caminhos.Chave());
  ASSERT_EQ(privada.size(), 45u);  // base64 of 32 bytes and a line feed, as the tool printed it
  EXPECT_EQ(privada.back(), '\n');
  EXPECT_EQ(r.ChavePublica, pubkeyDe(privada));
  EXPECT_FALSE(fs::exists(caminhos.Chave() + ".novo"));
  EXPECT_EQ(ler(registroDoWg), "genkey\npubkey\n");

  auto segunda = servico.chavePublica();
  ASSERT_TRUE(segunda.Ok);
  EXPECT_EQ(segunda.ChavePublica, r.ChavePublica);
  EXPECT_EQ(ler(caminhos.Chave()), privada);
  // The second request adds only "pubkey": the public key is derived again from the stored private
  // one, and no new key is generated.
  EXPECT_EQ(ler(registroDoWg), "genkey\npubkey\npubkey\n");

  // The private key shows up nowhere but in its file.
  const std::string semFim(comum::Aparar(privada));
  // The search uses the key without its line feed, because a log line or JSON text could carry the
  // key without that byte, and a search for all 45 bytes would then miss it.
  EXPECT_EQ(log.Texto().find(semFim), std::string::npos);
  for (const auto& resposta : {r, segunda}) {
    EXPECT_EQ(comum::json::Codificar(resposta).find(semFim), std::string::npos);
  }
}

TEST_F(ChaveEConexaoGuardada, AvisosDoWgNaoEntramNaChave) {
  // The tool's standard error must never end up in privada.key or in the public key.
  wg("echo 'Warning: writing to world accessible file' >&2");
  tangerinad::Servico servico;
  auto r = servico.chavePublica();
  ASSERT_TRUE(r.Ok) << r.Erro;
  std::string privada = ler(caminhos.Chave());
  EXPECT_EQ(privada.find("Warning"), std::string::npos);
  // A warning mixed into either output would also break this equality, since the wrapper prints it
  // on both genkey and pubkey.
  EXPECT_EQ(r.ChavePublica, pubkeyDe(privada));
}

// The blocks share one Servico and run in order, each starting from the files, wrapper and PATH
// the previous one left. Moving or removing a block changes what the next one tests.
TEST_F(ChaveEConexaoGuardada, FalhasDaChave) {
  tangerinad::Servico servico;
  {
    SCOPED_TRACE("chave estragada");
    wg();
    fs::create_directories("/etc/tangerina");
    escrever(caminhos.Chave(), "isto não é uma chave\n");
    CapturaDoLog log;
    auto r = servico.chavePublica();
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Erro, "não consegui preparar a chave deste computador");
    EXPECT_TRUE(r.ChavePublica.empty());
    std::string texto = log.Texto();
    // The line feed right after "falhou" proves that nothing follows it, such as tool output that
    // might quote the key file.
    EXPECT_NE(texto.find(" gerar a chave do túnel: wg pubkey falhou\n"), std::string::npos) << texto;
    EXPECT_EQ(texto.find("isto não"), std::string::npos);
    // Never replaced, and nothing else written.
    EXPECT_EQ(ler(caminhos.Chave()), "isto não é uma chave\n");
    // No "genkey" here: a key file that exists but is bad must not lead to a new key.
    EXPECT_EQ(ler(registroDoWg), "pubkey\n");
    std::vector<fs::path> arquivos(fs::directory_iterator("/etc/tangerina"), {});
    EXPECT_EQ(arquivos.size(), 1u);
  }
  {
    SCOPED_TRACE("chave vazia");
    escrever(caminhos.Chave(), "");
    CapturaDoLog log;
    EXPECT_EQ(servico.chavePublica().Erro, "não consegui preparar a chave deste computador");
  }
  {
    SCOPED_TRACE("sem wg e sem chave");
    fs::remove_all("/etc/tangerina");
    semWg();
    CapturaDoLog log;
    auto r = servico.chavePublica();
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Erro, "não consegui preparar a chave deste computador");
    std::string texto = log.Texto();
    EXPECT_NE(texto.find(" gerar a chave do túnel: wg genkey falhou\n"), std::string::npos) << texto;
    // The directory is made before `wg genkey` runs and stays after the failure, but no empty or
    // partial key file may remain in it.
    EXPECT_TRUE(fs::is_directory("/etc/tangerina"));
    EXPECT_TRUE(fs::is_empty("/etc/tangerina"));
  }
  {
    SCOPED_TRACE("sem wg com chave");
    escrever(caminhos.Chave(), "qualquer\n");
    CapturaDoLog log;
    EXPECT_FALSE(servico.chavePublica().Ok);
    EXPECT_NE(log.Texto().find("gerar a chave do túnel: wg pubkey falhou"), std::string::npos);
  }
  {
    SCOPED_TRACE("/etc/tangerina não é diretório");
    fs::remove_all("/etc/tangerina");
    escrever("/etc/tangerina", "");
    // Earlier blocks left lines in the record. With it removed, its absence below proves that the
    // mkdir failure stops the request before `wg` is called.
    fs::remove(registroDoWg);
    wg();
    CapturaDoLog log;
    EXPECT_FALSE(servico.chavePublica().Ok);
    EXPECT_NE(log.Texto().find("gerar a chave do túnel: mkdir /etc/tangerina: Not a directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(registroDoWg));
    fs::remove("/etc/tangerina");
  }
}

TEST_F(ChaveEConexaoGuardada, PedidosSimultaneosFazemUmaSoChave) {
  wg();
  tangerinad::Servico servico;
  std::vector<std::string> chaves(8);
  std::vector<std::thread> tarefas;
  for (auto& c : chaves) {
    // Each thread writes only its own element, and the vector is not resized while they run, so
    // the references stay valid and no lock is needed.
    tarefas.emplace_back([&servico, &c] { c = servico.chavePublica().ChavePublica; });
  }
  for (auto& t : tarefas) t.join();
  // Eight empty answers would also make a set of size 1, hence the check for a non-empty key that
  // follows.
  EXPECT_EQ(std::set<std::string>(chaves.begin(), chaves.end()).size(), 1u);
  EXPECT_FALSE(chaves[0].empty());
  EXPECT_EQ(chaves[0], pubkeyDe(ler(caminhos.Chave())));
  std::string registro = ler(registroDoWg);
  EXPECT_NE(registro.find("genkey"), std::string::npos) << registro;
  // First and last positions are equal only when the word occurs once. Both would be npos if it
  // never occurred, which the check above rules out.
  EXPECT_EQ(registro.find("genkey"), registro.rfind("genkey")) << registro;
}

TEST_F(ChaveEConexaoGuardada, ConexaoGravadaEmBytesExatos) {
  ::umask(0);
  protocolo::Conexao c{"chave+/=", "[2001:db8::1]:51820", "10.8.0.2/32", "10.8.0.1", "São Paulo <1> & co"};
  ASSERT_TRUE(tangerinad::gravarConexao(caminhos, c));
  ::umask(022);
  EXPECT_EQ(
      ler(caminhos.Conexao()),
      R"({"chave_publica_servidor":"chave+/=","endpoint":"[2001:db8::1]:51820",)"
      R"("endereco_interno":"10.8.0.2/32","resolvedor":"10.8.0.1","servidor":"São Paulo \u003c1\u003e \u0026 co"})");
  EXPECT_EQ(modo("/etc/tangerina"), 0700);
  EXPECT_EQ(modo(caminhos.Conexao()), 0600);
  EXPECT_FALSE(fs::exists(caminhos.Conexao() + ".novo"));

  auto lida = tangerinad::lerConexao(caminhos);
  ASSERT_TRUE(lida) << lida.error().Texto();
  EXPECT_EQ(lida->Servidor, c.Servidor);
  EXPECT_EQ(lida->Endpoint, c.Endpoint);

  // Replacing: no server (left out), a leftover .novo with a looser mode does not leak its mode.
  escrever(caminhos.Conexao() + ".novo", "lixo");
  fs::permissions(caminhos.Conexao() + ".novo", fs::perms::all);
  c.Servidor.clear();
  ASSERT_TRUE(tangerinad::gravarConexao(caminhos, c));
  EXPECT_EQ(ler(caminhos.Conexao()), R"({"chave_publica_servidor":"chave+/=","endpoint":"[2001:db8::1]:51820",)"
                                             R"("endereco_interno":"10.8.0.2/32","resolvedor":"10.8.0.1"})");
  EXPECT_EQ(modo(caminhos.Conexao()), 0600);
  EXPECT_FALSE(fs::exists(caminhos.Conexao() + ".novo"));
}

TEST_F(ChaveEConexaoGuardada, GravarConexaoSemDiretorioPossivelFalhaSemTocarNada) {
  escrever("/etc/tangerina", "sou um arquivo");
  auto r = tangerinad::gravarConexao(caminhos, {"k", "e:1", "10.0.0.2", "10.0.0.1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "mkdir /etc/tangerina: Not a directory");
  EXPECT_EQ(ler("/etc/tangerina"), "sou um arquivo");
  fs::remove("/etc/tangerina");
}

TEST_F(ChaveEConexaoGuardada, LerConexao) {
  const std::string corrompida = "a configuração guardada está corrompida; rode `tangerina conectar` para regravá-la";
  const std::string incompleta = "a configuração guardada está incompleta; rode `tangerina conectar` para regravá-la";
  struct Caso {
    const char* nome;
    std::string conteudo;
    std::string erro;  // empty: accepted
  };
  // Bytes that do not decode give `corrompida`; JSON that decodes but lacks a needed field, or has
  // it empty, gives `incompleta`. So an empty file is the first and "{}" the second.
  const Caso casos[] = {
      {"sem servidor",
       R"({"chave_publica_servidor":"k","endpoint":"e:1","endereco_interno":"10.0.0.2","resolvedor":"10.0.0.1"})", ""},
      {"chaves a mais e em outras caixas",
       R"({"CHAVE_PUBLICA_SERVIDOR":"k","Endpoint":"e:1","endereco_INTERNO":"10.0.0.2","resolvedor":"10.0.0.1","extra":[1,{"a":null}]})",
       ""},
      {"sem resolvedor", R"({"chave_publica_servidor":"k","endpoint":"e:1","endereco_interno":"10.0.0.2"})",
       incompleta},
      {"resolvedor vazio",
       R"({"chave_publica_servidor":"k","endpoint":"e:1","endereco_interno":"10.0.0.2","resolvedor":""})", incompleta},
      {"objeto vazio", "{}", incompleta},
      {"arquivo vazio", "", corrompida},
      {"não é JSON", "{\"endpoint\":", corrompida},
      {"tipo errado", R"({"endpoint":1})", corrompida},
      {"lixo depois", R"({"endpoint":"e"} x)", corrompida},
  };
  fs::create_directories("/etc/tangerina");
  for (const auto& c : casos) {
    escrever(caminhos.Conexao(), c.conteudo);
    auto r = tangerinad::lerConexao(caminhos);
    if (c.erro.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(r) << c.nome << ": " << r.error().Texto();
    } else {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error().Texto(), c.erro) << c.nome;
    }
    EXPECT_EQ(ler(caminhos.Conexao()), c.conteudo) << c.nome;
  }
  // The comma operator writes the file before it is read. Index 1 is the case with mixed-case
  // keys, so a case inserted before it would shift it.
  auto aceita = (escrever(caminhos.Conexao(), casos[1].conteudo), tangerinad::lerConexao(caminhos));
  ASSERT_TRUE(aceita);
  EXPECT_EQ(aceita->ChavePublicaServidor, "k");
  EXPECT_EQ(aceita->EnderecoInterno, "10.0.0.2");

  fs::remove(caminhos.Conexao());
  EXPECT_EQ(tangerinad::lerConexao(caminhos).error().Texto(),
            "este computador ainda não tem uma conexão guardada. Rode `tangerina conectar` com a sua conta");

  // Unreadable: a directory where the file should be.
  fs::create_directories(caminhos.Conexao());
  auto r = tangerinad::lerConexao(caminhos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "ler a configuração da conexão: read /etc/tangerina/conexao.json: Is a directory");
  EXPECT_NE(r.error().Causa(), nullptr);
  fs::remove(caminhos.Conexao());
}

TEST_F(ChaveEConexaoGuardada, MarcadorDeVontade) {
  // Clearing an absent marker must not create /run/tangerina either.
  EXPECT_TRUE(tangerinad::marcarVontade(caminhos, false));  // absent: nothing to do, no failure
  EXPECT_FALSE(fs::exists("/run/tangerina"));

  ::umask(0);
  EXPECT_TRUE(tangerinad::marcarVontade(caminhos, true));
  ::umask(022);
  EXPECT_EQ(ler(caminhos.Vontade()), "1");
  EXPECT_EQ(modo("/run/tangerina"), 0700);
  EXPECT_EQ(modo(caminhos.Vontade()), 0600);
  EXPECT_TRUE(tangerinad::marcarVontade(caminhos, true));
  EXPECT_EQ(ler(caminhos.Vontade()), "1");

  EXPECT_TRUE(tangerinad::marcarVontade(caminhos, false));
  EXPECT_FALSE(fs::exists(caminhos.Vontade()));

  // /run/tangerina impossible to make: told, no throw, nothing written.
  fs::remove_all("/run/tangerina");
  escrever("/run/tangerina", "");
  EXPECT_FALSE(tangerinad::marcarVontade(caminhos, true));
  EXPECT_EQ(ler("/run/tangerina"), "");
  fs::remove("/run/tangerina");
}

}  // namespace
