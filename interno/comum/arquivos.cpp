/*
 * Wraps POSIX file calls so that a failure comes back as an Erro holding the operation, the path
 * and the errno, which FalhouCom can test later. Replacing a file goes through a fresh temporary:
 * SubstituirArquivo has EscreverArquivoNovo write and flush it, then renames it over the target.
 * Tightening a directory works on open descriptors, so the object examined is the object changed
 * even if its name is reused meanwhile. The functions share no state, and errno is saved before
 * any cleanup call that could overwrite it.
 */
#include "comum/arquivos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace comum {

namespace {

// Puts one file or directory, opened as `fd`, to `modo` and `dono`:`grupo`; the change made, if any.
Resultado<std::string> apertar(int fd, const std::string& caminho, const struct stat& st, mode_t modo, uid_t dono,
                               gid_t grupo) {
  // Stays empty when owner and mode already match, which is how ApertarDiretorio knows there is
  // nothing to report.
  std::string mudou;
  if (st.st_uid != dono || st.st_gid != grupo) {
    if (::fchown(fd, dono, grupo) != 0) return Falha(ErroDoSistema("chown", caminho, errno));
    mudou = fmt::format("dono {}:{} -> {}:{}", st.st_uid, st.st_gid, dono, grupo);
  }
  // After the owner: chown may clear set-id bits.
  if ((st.st_mode & 07777) != modo) {
    if (::fchmod(fd, modo) != 0) return Falha(ErroDoSistema("chmod", caminho, errno));
    // The mode goes in front of an owner change: 0755 owned by 1000:1000 becomes "0755 -> 0700,
    // dono 1000:1000 -> 0:0".
    mudou = fmt::format("{:04o} -> {:04o}{}{}", st.st_mode & 07777, modo, mudou.empty() ? "" : ", ", mudou);
  }
  return mudou.empty() ? mudou : fmt::format("{} ({})", caminho, mudou);
}

}  // namespace

Resultado<std::vector<std::string>> ApertarDiretorio(const std::string& diretorio, uid_t dono, gid_t grupo) {
  std::vector<std::string> mudancas;
  // A link as the last component makes this open fail, so it is reported as an error instead of
  // tightening whatever it points to.
  const int dfd = ::open(diretorio.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return mudancas;
    return Falha(ErroDoSistema("open", diretorio, errno));
  }
  // Owns dfd from here: closedir closes it.
  struct Fechar {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Fechar> dir(::fdopendir(dfd));
  // When fdopendir fails the descriptor is still ours, so it is closed by hand, after errno is
  // saved.
  if (!dir) {
    const int codigo = errno;
    ::close(dfd);
    return Falha(ErroDoSistema("opendir", diretorio, codigo));
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return Falha(ErroDoSistema("stat", diretorio, errno));
  // The directory first: once it is closed, nobody else can open what it holds.
  auto feito = apertar(dfd, diretorio, st, 0700, dono, grupo);
  if (!feito) return Falha(feito.error());
  if (!feito->empty()) mudancas.push_back(std::move(*feito));
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string nome = e->d_name;
    if (nome == "." || nome == "..") continue;
    // Opened without following a link and without blocking on a FIFO; only regular files count.
    const int fd = ::openat(dfd, nome.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link ends here, as does an entry removed since readdir returned it; the scan goes on with
    // the next one.
    if (fd < 0) continue;
    // Starts as a success with no text, so an entry that is not a regular file passes both checks
    // below as unchanged.
    Resultado<std::string> arquivo = std::string();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) arquivo = apertar(fd, diretorio + "/" + nome, st, 0600, dono, grupo);
    ::close(fd);
    if (!arquivo) return Falha(arquivo.error());
    if (!arquivo->empty()) mudancas.push_back(std::move(*arquivo));
  }
  return mudancas;
}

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
    // The stat succeeded and left no errno to report, so the code is chosen here.
    return Falha(ErroDoSistema("mkdir", caminho, ENOTDIR));
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the calls go down to "/a", which
  // returns at once, then "/a/b" and "/a/b/c" are made on the way back. The root is never asked
  // for, and a bare name has no parent to make.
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
  // Takes errno before close and unlink can change it, so the error names the call that really
  // failed.
  auto falhar = [&](const char* operacao) {
    int codigo = errno;
    ::close(fd);
    ::unlink(caminho.c_str());
    return Falha(ErroDoSistema(operacao, caminho, codigo));
  };
  // The creation mode was reduced by the file-creation mask; the caller asked for this one.
  if (::fchmod(fd, modo) != 0) return falhar("chmod");
  // A write may take fewer bytes than offered: if 8192 of 10000 are accepted, the next round
  // offers the remaining 1808. Empty content skips the loop and leaves an empty file.
  for (std::size_t escrito = 0; escrito < conteudo.size();) {
    ssize_t n = ::write(fd, conteudo.data() + escrito, conteudo.size() - escrito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return falhar("write");
    }
    escrito += static_cast<std::size_t>(n);
  }
  if (durabilidade == Durabilidade::NoDisco && ::fsync(fd) != 0) return falhar("fsync");
  // Does not go through falhar, which would close the descriptor a second time; Linux releases it
  // even when close reports an error.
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
  // The content was flushed before this point, so the new name never refers to data still
  // unwritten. Both paths must be on one file system, or rename fails.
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
    // Reading up to end of file, without asking for the size first, also works for files that
    // report size 0, such as those in /proc.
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
  // Only the first system code found from the outside inwards is compared.
  const CodigoDoSistema* c = como<CodigoDoSistema>(erro);
  return c != nullptr && c->codigo == codigo;
}

}  // namespace comum
