#include <unistd.h>
#include <cerrno>

#include "cliente.hpp"

namespace tangerina {

LeitorDeLinhas::LeitorDeLinhas(int descritor, std::size_t tamanho) : fd_(descritor), buffer_(tamanho, '\0') {}

comum::Resultado<std::string> LeitorDeLinhas::LerLinha() {
  std::string linha;
  for (;;) {
    std::string_view disponivel(buffer_.data() + inicio_, fim_ - inicio_);
    if (auto nl = disponivel.find('\n'); nl != std::string_view::npos) {
      linha.append(disponivel.substr(0, nl + 1));
      inicio_ += nl + 1;
      return linha;
    }
    linha.append(disponivel);
    inicio_ = fim_ = 0;
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return comum::Falha(comum::ErroDoSistema("read", "/dev/stdin", errno));
    }
    // Half a line is not an answer: what was typed before the input ended is dropped.
    if (n == 0) return comum::Falha(errEntradaTerminou);
    fim_ = static_cast<std::size_t>(n);
  }
}

}  // namespace tangerina
