// The settings file from disk: read when it is a plain UTF-8 file of sensible size, refused
// otherwise with one log line, the last good settings kept.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ajustes/ajustes.hpp"

namespace {

namespace fs = std::filesystem;
using ajustes::Ajustes;

class Carregar : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/tangerina-ajustes.XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    dir_ = modelo;
    caminho_ = dir_ + "/tangerinad.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void escrever(const std::string& caminho, const std::string& texto) {
    std::ofstream(caminho, std::ios::binary) << texto;
  }
  // The settings loaded, and what was logged meanwhile (each line without its date).
  std::pair<Ajustes, std::vector<std::string>> carregar(const std::optional<Ajustes>& ultimos) {
    ::testing::internal::CaptureStderr();
    Ajustes a = ajustes::Carregar(caminho_, ultimos);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> linhas;
    for (std::string_view linha : comum::Linhas(log)) {
      // "tangerinad: YYYY/MM/DD HH:MM:SS " is 32 bytes.
      linhas.emplace_back(linha.size() > 32 ? linha.substr(32) : linha);
    }
    return {a, linhas};
  }
  std::string dir_;
  std::string caminho_;
};

Ajustes conectarAoIniciar() {
  Ajustes a;
  a.ConectarAoIniciar = true;
  return a;
}

TEST_F(Carregar, ArquivoBomAusenteOuComLinhasRuins) {
  // No file: the defaults, silently (with every setting off nothing new is logged).
  auto [semArquivo, logSemArquivo] = carregar(conectarAoIniciar());
  EXPECT_EQ(semArquivo, Ajustes{});
  EXPECT_TRUE(logSemArquivo.empty());

  escrever(caminho_, "# ajustes\nConectarAoIniciar=sim\n");
  auto [bom, logBom] = carregar(std::nullopt);
  EXPECT_EQ(bom, conectarAoIniciar());
  EXPECT_TRUE(logBom.empty());

  // Bad lines are named with the file, and the rest still counts.
  escrever(caminho_, "ConectarAoIniciar=sim\nBloqueioSempre=quem sabe\nCor=azul\n");
  auto [ruins, logRuins] = carregar(std::nullopt);
  Ajustes esperado = conectarAoIniciar();
  esperado.BloqueioSempre = true;
  EXPECT_EQ(ruins, esperado);
  EXPECT_EQ(logRuins,
            (std::vector<std::string>{
                caminho_ + ": linha 2: valor \"quem sabe\" inválido para BloqueioSempre (use sim ou nao); vale "
                           "sim, o mais protegido",
                caminho_ + ": linha 3: chave desconhecida \"Cor\"; linha ignorada"}));

  // Exactly at the size limit is still a settings file.
  std::string noLimite = "ConectarAoIniciar=sim\n";
  noLimite.resize(ajustes::TamanhoMaximo, '\n');
  escrever(caminho_, noLimite);
  EXPECT_EQ(carregar(std::nullopt).first, conectarAoIniciar());
}

TEST_F(Carregar, RecusadoGuardaOsUltimosBons) {
  const std::string alvo = dir_ + "/outro.conf";
  escrever(alvo, "BloqueioSempre=nao\n");
  std::string grande = "BloqueioSempre=nao\n";
  grande.resize(ajustes::TamanhoMaximo + 1, '#');

  struct Caso {
    const char* nome;
    std::function<void()> preparar;
    std::string motivo;
  } casos[] = {
      {"link", [&] { fs::create_symlink(alvo, caminho_); }, "é um link simbólico"},
      {"diretório", [&] { fs::create_directory(caminho_); }, "não é um arquivo comum"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(caminho_.c_str(), 0600), 0); }, "não é um arquivo comum"},
      {"grande", [&] { escrever(caminho_, grande); }, "passa de 65536 bytes"},
      {"latin-1", [&] { escrever(caminho_, "# configura\xe7\xe3o\nBloqueioSempre=nao\n"); }, "não está em UTF-8"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(caminho_);
    c.preparar();
    // On a reload the settings in force stay.
    auto [recarga, logRecarga] = carregar(conectarAoIniciar());
    EXPECT_EQ(recarga, conectarAoIniciar());
    EXPECT_EQ(logRecarga, std::vector<std::string>{caminho_ + " recusado (" + c.motivo +
                                                   "); continuam valendo os ajustes anteriores"});
    // At start there are none: the refused file may have asked for blocking, so it is on.
    auto [inicio, logInicio] = carregar(std::nullopt);
    Ajustes protegido;
    protegido.BloqueioSempre = true;
    EXPECT_EQ(inicio, protegido);
    EXPECT_EQ(logInicio, std::vector<std::string>{caminho_ + " recusado (" + c.motivo +
                                                  "); sem ajustes anteriores, vale BloqueioSempre=sim"});
  }
}

}  // namespace
