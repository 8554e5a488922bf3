// The settings file from disk. Only a plain file of ours is read: a link could point the
// daemon at anything, a device or a pipe could hang it, and a huge file is not a settings file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ajustes/ajustes.hpp"

namespace ajustes {

namespace {

// The file's text, or why it is refused; none when there is no file.
comum::Resultado<std::optional<std::string>> lerTexto(const std::string& caminho) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int codigo = errno;
    if (codigo == ENOENT) return std::optional<std::string>();
    if (codigo == ELOOP) return comum::Falhar("é um link simbólico");
    return comum::Falha(comum::ErroDoSistema(codigo));
  }
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return comum::Falha(comum::ErroDoSistema(errno));
  if (!S_ISREG(st.st_mode)) return comum::Falhar("não é um arquivo comum");
  // One byte more than allowed tells a file too big from one exactly at the limit, also when
  // it grows while being read.
  std::string texto(TamanhoMaximo + 1, '\0');
  std::size_t lido = 0;
  while (lido < texto.size()) {
    const ssize_t n = ::read(fd, texto.data() + lido, texto.size() - lido);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return comum::Falha(comum::ErroDoSistema(errno));
    if (n == 0) break;
    lido += static_cast<std::size_t>(n);
  }
  if (lido > TamanhoMaximo) return comum::Falhar(fmt::format("passa de {} bytes", TamanhoMaximo));
  texto.resize(lido);
  if (!comum::Utf8Valido(texto)) return comum::Falhar("não está em UTF-8");
  return std::optional<std::string>(std::move(texto));
}

}  // namespace

Ajustes Carregar(const std::string& caminho, const std::optional<Ajustes>& ultimosBons) {
  auto texto = lerTexto(caminho);
  if (!texto) {
    if (ultimosBons) {
      comum::registrar("{} recusado ({}); continuam valendo os ajustes anteriores", caminho, texto.error().Texto());
      return *ultimosBons;
    }
    comum::registrar("{} recusado ({}); sem ajustes anteriores, vale BloqueioSempre=sim", caminho,
                     texto.error().Texto());
    Ajustes protegido;
    protegido.BloqueioSempre = true;
    return protegido;
  }
  if (!*texto) return Ajustes{};
  Leitura leitura = Interpretar(**texto);
  for (const std::string& aviso : leitura.avisos) comum::registrar("{}: {}", caminho, aviso);
  return leitura.ajustes;
}

}  // namespace ajustes
