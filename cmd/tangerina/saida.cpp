#include <unistd.h>
#include <cerrno>

#include "cliente.hpp"

namespace tangerina {

bool modoJson = false;
std::string pedidoServidor;

namespace {

// Unbuffered on purpose: a prompt must be on the terminal before the program waits for input,
// and a failed write must be seen by the command that made it.
comum::Resultado<void> escreverTudo(int fd, std::string_view texto) {
  while (!texto.empty()) {
    ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return comum::Falha(comum::ErroDoSistema("write", fd == 1 ? "/dev/stdout" : "/dev/stderr", errno));
    }
    texto.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

comum::Resultado<void> escreverSaida(std::string_view texto) {
  return escreverTudo(STDOUT_FILENO, texto);
}

void imprimir(std::string_view texto) {
  (void)escreverTudo(STDOUT_FILENO, texto);
}

void escreverErro(std::string_view texto) {
  (void)escreverTudo(STDERR_FILENO, texto);
}

comum::Resultado<void> escreverJson(const saidaJson& saida) {
  return escreverSaida(comum::json::Codificar(saida) + "\n");
}

}  // namespace tangerina
