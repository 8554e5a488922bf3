#include "comum/arquivos.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace comum {

bool HaAlgoEm(const std::string& caminho) {
  struct stat st {};
  return ::lstat(caminho.c_str(), &st) == 0;
}

bool EhLink(const std::string& caminho) {
  struct stat st {};
  return ::lstat(caminho.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string DiretorioDe(const std::string& caminho) {
  const auto barra = caminho.rfind('/');
  if (barra == std::string::npos) return ".";
  if (barra == 0) return "/";
  return caminho.substr(0, barra);
}

Resultado<void> CriarDiretorio(const std::string& caminho, mode_t modo) {
  if (caminho.empty()) return {};
  struct stat st {};
  if (::stat(caminho.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Falha(ErroDoSistema("mkdir", caminho, ENOTDIR));
  }
  auto barra = caminho.find_last_of('/');
  if (barra != std::string::npos && barra > 0) {
    auto pai = CriarDiretorio(caminho.substr(0, barra), modo);
    if (!pai) return pai;
  }
  if (::mkdir(caminho.c_str(), modo) != 0) {
    int codigo = errno;
    // Someone else may have made it meanwhile; but a dangling link or a file there is no
    // directory to write into.
    if (codigo == EEXIST && ::stat(caminho.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Falha(ErroDoSistema("mkdir", caminho, codigo));
  }
  return {};
}

Resultado<void> EscreverArquivoNovo(const std::string& caminho, std::string_view conteudo, mode_t modo,
                                    Durabilidade durabilidade) {
  ::unlink(caminho.c_str());
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, modo);
  if (fd < 0) return Falha(ErroDoSistema("open", caminho, errno));
  auto falhar = [&](const char* operacao) {
    int codigo = errno;
    ::close(fd);
    ::unlink(caminho.c_str());
    return Falha(ErroDoSistema(operacao, caminho, codigo));
  };
  // The creation mode was reduced by the file-creation mask; the caller asked for this one.
  if (::fchmod(fd, modo) != 0) return falhar("chmod");
  for (std::size_t escrito = 0; escrito < conteudo.size();) {
    ssize_t n = ::write(fd, conteudo.data() + escrito, conteudo.size() - escrito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falhar("write");
    }
    escrito += static_cast<std::size_t>(n);
  }
  if (durabilidade == Durabilidade::NoDisco && ::fsync(fd) != 0) return falhar("fsync");
  if (::close(fd) != 0) {
    int codigo = errno;
    ::unlink(caminho.c_str());
    return Falha(ErroDoSistema("close", caminho, codigo));
  }
  return {};
}

Resultado<void> SubstituirArquivo(const std::string& caminho, std::string_view conteudo, mode_t modo,
                                  std::string temporario) {
  if (temporario.empty()) temporario = caminho + ".novo";
  auto escrito = EscreverArquivoNovo(temporario, conteudo, modo);
  if (!escrito) return escrito;
  if (::rename(temporario.c_str(), caminho.c_str()) != 0) {
    int codigo = errno;
    ::unlink(temporario.c_str());
    return Falha(ErroDoSistema("rename", caminho, codigo));
  }
  return {};
}

Resultado<std::string> LerArquivo(const std::string& caminho) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Falha(ErroDoSistema("open", caminho, errno));
  std::string conteudo;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int codigo = errno;
      ::close(fd);
      return Falha(ErroDoSistema("read", caminho, codigo));
    }
    if (n == 0) break;
    conteudo.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return conteudo;
}

Resultado<void> RemoverSeExistir(const std::string& caminho) {
  if (::unlink(caminho.c_str()) != 0 && errno != ENOENT) return Falha(ErroDoSistema("remove", caminho, errno));
  return {};
}

bool FalhouCom(const Erro& erro, int codigo) {
  const CodigoDoSistema* c = como<CodigoDoSistema>(erro);
  return c != nullptr && c->codigo == codigo;
}

}  // namespace comum
