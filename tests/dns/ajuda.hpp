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

#include "apoio/apoio.hpp"
#include "dns/interno.hpp"

namespace ajuda {

namespace fs = std::filesystem;

using namespace apoio;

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
