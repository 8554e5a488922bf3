#pragma once
// Helpers for the tests that touch /etc and /run: they run only inside tests/caixa/caixa, where
// /etc is an overlay and /run a fresh tmpfs, so the host's files are never changed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dns/interno.hpp"

namespace ajuda {

namespace fs = std::filesystem;

inline bool naCaixa() {
  const char* base = std::getenv("TANGERINA_CAIXA_BASE");
  return base != nullptr && *base != '\0' && ::geteuid() == 0;
}

inline void escrever(const std::string& caminho, const std::string& conteudo) {
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << conteudo;
}

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> ler(const std::string& caminho) {
  auto r = comum::LerArquivo(caminho);
  if (!r) return std::nullopt;
  return *r;
}

// The link's target text, or nothing when `caminho` is no symbolic link.
inline std::optional<std::string> link(const std::string& caminho) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(caminho, ec))) return std::nullopt;
  return fs::read_symlink(caminho, ec).string();
}

inline bool existe(const std::string& caminho) {
  struct stat st {};
  return ::lstat(caminho.c_str(), &st) == 0;
}

inline unsigned modo(const std::string& caminho) {
  struct stat st {};
  if (::lstat(caminho.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Starts every test from a machine where nothing was applied and /etc/resolv.conf is absent.
class Caixa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(naCaixa()) << "estes testes mudam /etc e /run: rode-os com tests/caixa/caixa";
    for (const char* p :
         {"/etc/resolv.conf", "/etc/.resolv.conf.tangerina", "/etc/tangerina", "/run/tangerina", "/run/alvo"}) {
      std::error_code ec;
      fs::remove_all(p, ec);
      ASSERT_FALSE(existe(p)) << p;
    }
    fs::create_directories("/run/alvo");
  }
};

}  // namespace ajuda
