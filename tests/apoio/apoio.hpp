#pragma once
// Small helpers shared by the test programs: network values from text, the sandbox check, files
// as bytes, modes, and an environment variable set for the life of an object.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/caminhos.hpp"
#include "comum/comum.hpp"

namespace apoio {

// Network values written in a test as text, read with the program's own parsers; a mistake in
// the test's text stops the test at once.
inline comum::Endereco endereco(std::string_view texto) {
  auto e = comum::LerEndereco(texto);
  if (!e) std::abort();
  return *e;
}
inline std::vector<comum::EnderecoComPrefixo> enderecos(std::string_view lista) {
  auto e = comum::LerListaDeEnderecos(lista);
  if (!e) std::abort();
  return *e;
}
inline comum::Endpoint endpoint(std::string_view texto) {
  auto e = comum::LerEndpoint(texto);
  if (!e) std::abort();
  return *e;
}

// Inside tests/caixa/caixa, as root: /etc is an overlay and /run a fresh tmpfs there.
inline bool naCaixa() {
  const char* base = std::getenv("TANGERINA_CAIXA_BASE");
  return base != nullptr && *base != '\0' && ::geteuid() == 0;
}

inline void escrever(const std::string& caminho, const std::string& conteudo) {
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << conteudo;
}

// Trusts a certificate the way an administrator adds a CA on Debian: the PEM file goes into the
// hashed directory /etc/ssl/certs as NOME.pem, then the directory is rehashed. Only inside the
// sandbox, whose /etc is an overlay, so the host's store is never touched.
inline bool confiarNoCertificado(const std::string& nome, const std::string& pem) {
  if (!naCaixa()) return false;
  escrever("/etc/ssl/certs/" + nome + ".pem", pem);
  return std::system("openssl rehash /etc/ssl/certs >/dev/null 2>&1") == 0;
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
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(caminho, ec))) return std::nullopt;
  return std::filesystem::read_symlink(caminho, ec).string();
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

// A directory standing for / in the tests that hand the code comum::Caminhos of their own:
// made once per test program under the system's temporary directory and removed when the
// program ends. Code pointed there never touches the machine's /etc and /run, so those tests
// need no sandbox.
inline const std::string& raizTemporaria() {
  struct Raiz {
    std::string caminho;
    ~Raiz() {
      std::error_code ec;
      std::filesystem::remove_all(caminho, ec);
    }
  };
  static const Raiz raiz{[] {
    std::string modelo = (std::filesystem::temp_directory_path() / "tangerina-teste-XXXXXX").string();
    if (::mkdtemp(modelo.data()) == nullptr) std::abort();
    return modelo;
  }()};
  return raiz.caminho;
}

// The daemon's places under raizTemporaria(), laid out as under / (etc/tangerina, run/tangerina,
// etc/resolv.conf, run/tangerinad.sock).
inline comum::Caminhos caminhosNaRaiz() {
  const std::string& r = raizTemporaria();
  return {r + "/etc/tangerina", r + "/run/tangerina", r + "/run/tangerinad.sock", r + "/etc/resolv.conf"};
}

// Empties raizTemporaria() and makes its etc/ and run/ again.
inline void recomecarRaiz() {
  const std::filesystem::path r = raizTemporaria();
  for (const char* d : {"etc", "run"}) {
    std::filesystem::remove_all(r / d);
    std::filesystem::create_directories(r / d);
  }
}

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class Ambiente {
 public:
  Ambiente(const char* nome, const char* valor) : nome_(nome) {
    if (const char* v = std::getenv(nome)) antes_ = v;
    if (valor) {
      ::setenv(nome, valor, 1);
    } else {
      ::unsetenv(nome);
    }
  }
  ~Ambiente() {
    if (antes_) {
      ::setenv(nome_.c_str(), antes_->c_str(), 1);
    } else {
      ::unsetenv(nome_.c_str());
    }
  }
  Ambiente(const Ambiente&) = delete;
  Ambiente& operator=(const Ambiente&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> antes_;
};

}  // namespace apoio
