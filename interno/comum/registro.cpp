#include "comum/registro.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace comum {

void registrarLinha(std::string_view mensagem) {
  const std::time_t agora = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&agora, &local);
  std::string linha = fmt::format("tangerinad: {:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  linha.append(mensagem);
  linha += '\n';
  std::string_view resta = linha;
  while (!resta.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, resta.data(), resta.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    resta.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace comum
