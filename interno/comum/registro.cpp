#include "comum/registro.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace comum {

void registrarLinha(std::string_view mensagem) {
  const std::time_t agora = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&agora, &local);
  std::string linha = fmt::format("tangerinad: {:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // One event, one line: a message that ends with a line feed does not get a second one, and
  // line breaks or other control characters inside it (a program's output, a name a client
  // chose) are written as escapes, so nothing can start a line that looks like the daemon's own.
  if (!mensagem.empty() && mensagem.back() == '\n') mensagem.remove_suffix(1);
  for (const char c : mensagem) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      linha += "\\n";
    } else if (b == '\r') {
      linha += "\\r";
    } else if ((b < 0x20 && b != '\t') || b == 0x7f) {
      linha += fmt::format("\\x{:02x}", b);
    } else {
      linha += c;
    }
  }
  linha += '\n';
  // A long line may take more than one write; tasks logging at once must not interleave them.
  static std::mutex escrevendo;
  std::lock_guard trava(escrevendo);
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
