#include "escutar.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tangerinad {

using comum::Erro;
using comum::Falha;
using comum::Resultado;

Ouvinte::Ouvinte(int descritor, std::string caminho)
    : fd_(descritor), caminho_(std::move(caminho)), despertador_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The request loop accepts only when told a connection waits, and must never stall on one
  // that another accept took first.
  const int flags = ::fcntl(descritor, F_GETFL);
  if (flags >= 0) ::fcntl(descritor, F_SETFL, flags | O_NONBLOCK);
}

Ouvinte::~Ouvinte() {
  Fechar();
  if (despertador_ >= 0) ::close(despertador_);
}

namespace {

// Libraries the daemon links (the firewall's among them) wait on their own sockets with
// select(), which cannot take a descriptor at or above FD_SETSIZE: those they open must find a
// low number free however many clients are connected. So clients live above it. When the limit
// of descriptors is no higher, no descriptor can reach it and the connection stays where it
// is; when only the numbers above it are used up, the connection is refused as if no
// descriptor were left, and the low ones stay for the libraries.
Resultado<int> acimaDoFdSet(int conexao) {
  if (conexao >= FD_SETSIZE) return conexao;
  const int alto = ::fcntl(conexao, F_DUPFD_CLOEXEC, FD_SETSIZE);
  const int codigo = errno;
  if (alto >= 0 || codigo != EINVAL) ::close(conexao);
  if (alto >= 0) return alto;
  if (codigo == EINVAL) return conexao;
  return Falha(comum::ErroDoSistema(codigo));
}

}  // namespace

Resultado<int> Ouvinte::Aceitar() {
  const int fd = fd_.load();
  if (fechado_.load() || fd < 0) return Falha(errOuvinteFechado);
  int c;
  do {
    c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR && !fechado_.load());
  if (c >= 0) return acimaDoFdSet(c);
  const int codigo = errno;
  if (fechado_.load()) return Falha(errOuvinteFechado);
  return Falha(comum::ErroDoSistema(codigo));
}

void Ouvinte::Fechar() {
  if (fechado_.exchange(true)) return;
  // The file goes first: once accept wakes up, nobody can find the socket any more.
  ::unlink(caminho_.c_str());
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    // shutdown wakes whoever waits on the listener; close alone would not.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // A closed descriptor silently leaves the loop's watch list; this one stays and says why.
  if (despertador_ >= 0) {
    const std::uint64_t um = 1;
    (void)!::write(despertador_, &um, sizeof um);
  }
}

namespace {

Resultado<std::unique_ptr<Ouvinte>> abrirSocket(const std::string& caminho) {
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  if (caminho.size() >= sizeof endereco.sun_path) {
    return Falha(comum::ErroDoSistema("listen unix", caminho, ENAMETOOLONG));
  }
  std::memcpy(endereco.sun_path, caminho.data(), caminho.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Falha(comum::ErroDoSistema("listen unix", caminho, errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0) {
    const int codigo = errno;
    ::close(fd);
    return Falha(comum::ErroDoSistema("listen unix", caminho, codigo));
  }
  // From here the file exists and belongs to the listener, which removes it when closed.
  auto ouvinte = std::make_unique<Ouvinte>(fd, caminho);
  if (::listen(fd, SOMAXCONN) != 0) return Falha(comum::ErroDoSistema("listen unix", caminho, errno));
  return ouvinte;
}

// Whatever is at the path goes, an empty directory included; a path that is not there is fine.
Resultado<void> removerOQueHouver(const std::string& caminho) {
  if (::unlink(caminho.c_str()) == 0 || errno == ENOENT) return {};
  int codigo = errno;
  if (::rmdir(caminho.c_str()) == 0) return {};
  // For something that is no directory, the reason unlink gave is the one that matters.
  if (errno != ENOTDIR) codigo = errno;
  return Falha(comum::ErroDoSistema("remove", caminho, codigo));
}

}  // namespace

Resultado<std::unique_ptr<Ouvinte>> escutar(const std::string& caminho) {
  if (auto r = comum::CriarDiretorio(comum::DiretorioDe(caminho), 0755); !r) return Falha(r.error());
  if (auto r = removerOQueHouver(caminho); !r) return Falha(r.error());

  // The file is born without access for group and others, so nobody can connect in the moment
  // before its owner and mode are set.
  const mode_t anterior = ::umask(0177);
  auto ouvinte = abrirSocket(caminho);
  ::umask(anterior);
  if (!ouvinte) return Falha(ouvinte.error());

  auto gid = gidDoGrupo(grupoDoSocket);
  if (!gid) {
    (*ouvinte)->Fechar();
    return Falha(
        Erro::ComCausa(fmt::format("o grupo {} não existe nesta máquina; crie-o e ponha quem vai usar a VPN nele "
                                   "(groupadd {} && usermod -aG {} SEU_USUARIO): {}",
                                   comum::citar(grupoDoSocket), grupoDoSocket, grupoDoSocket, gid.error().Texto()),
                       gid.error()));
  }
  for (;;) {
    if (::chown(caminho.c_str(), 0, *gid) == 0) break;
    if (errno == EINTR) continue;
    const int codigo = errno;
    (*ouvinte)->Fechar();
    return Falha(Erro::Envolver("dono do socket", comum::ErroDoSistema("chown", caminho, codigo)));
  }
  if (::chmod(caminho.c_str(), 0660) != 0) {
    const int codigo = errno;
    (*ouvinte)->Fechar();
    return Falha(Erro::Envolver("permissão do socket", comum::ErroDoSistema("chmod", caminho, codigo)));
  }
  return ouvinte;
}

Resultado<gid_t> gidDoGrupo(const std::string& nome, const std::string& arquivo) {
  auto conteudo = comum::LerArquivo(arquivo);
  if (!conteudo) return Falha(conteudo.error());
  for (std::string_view linha : comum::Linhas(*conteudo)) {
    // name:password:gid:members; compat entries (+, -) and comments name no local group.
    if (linha.empty() || linha[0] == '#' || linha[0] == '+' || linha[0] == '-') continue;
    const auto p1 = linha.find(':');
    if (p1 == std::string_view::npos || linha.substr(0, p1) != nome) continue;
    const auto p2 = linha.find(':', p1 + 1);
    if (p2 == std::string_view::npos) continue;
    const auto p3 = linha.find(':', p2 + 1);
    if (p3 == std::string_view::npos) continue;
    const std::string_view texto = linha.substr(p2 + 1, p3 - p2 - 1);
    gid_t gid = 0;
    const auto [ptr, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), gid);
    if (texto.empty() || ec != std::errc{} || ptr != texto.data() + texto.size()) {
      return comum::Falhar(fmt::format("gid {} inválido para o grupo {}", comum::citar(texto), nome));
    }
    return gid;
  }
  return comum::Falhar("group: unknown group " + nome);
}

}  // namespace tangerinad
