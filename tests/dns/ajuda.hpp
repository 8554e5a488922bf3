#pragma once
// Helpers for the appliers' tests. The appliers are handed the places of a directory standing
// for / (apoio::caminhosNaRaiz), so these tests change no file of the machine's own.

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

// The places the appliers are given, and the directory standing for /run beside them, where
// tests keep the target of a symbolic link.
inline const comum::Caminhos caminhos = caminhosNaRaiz();
inline const std::string run = raizTemporaria() + "/run";

// Starts every test from a machine where nothing was applied and the resolver file is absent.
class Raiz : public ::testing::Test {
 protected:
  void SetUp() override {
    recomecarRaiz();
    fs::create_directories(run + "/alvo");
  }
};

}  // namespace ajuda
