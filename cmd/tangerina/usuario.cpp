/*
 * Finds a login name to show in advice to the user: first the password database, by real user id,
 * then the environment, and at last a placeholder, so the result is never empty.
 */
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include <vector>

#include "cliente.hpp"

namespace tangerina {

namespace {

std::string variavel(const char* nome) {
  const char* v = std::getenv(nome);
  return v ? v : "";
}

}  // namespace

std::string usuarioAtual() {
  long tamanhoBuf = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size.
  std::vector<char> buf(tamanhoBuf > 0 ? static_cast<std::size_t>(tamanhoBuf) : 16384);
  passwd registro{};
  passwd* achado = nullptr;
  if (::getpwuid_r(::getuid(), &registro, buf.data(), buf.size(), &achado) == 0 && achado != nullptr &&
      achado->pw_name != nullptr && achado->pw_name[0] != '\0') {
    return achado->pw_name;
  }
  std::string usuario = variavel("USER");
  if (!usuario.empty() && !variavel("HOME").empty()) return usuario;
  return "SEU_USUARIO";
}

}  // namespace tangerina
