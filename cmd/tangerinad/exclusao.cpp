#include "exclusao.hpp"

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"

namespace tangerinad {

namespace {

// Older C library headers do not name it; the kernel has it since 6.5.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

std::string caminhoDaExclusao() {
  return bloqueio::MontagemDoCgroup + "/" + bloqueio::CgroupDaExclusao;
}

}  // namespace

std::optional<Par> Par::DoSocket(int socket) {
  ucred cred{};
  socklen_t tamanho = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &tamanho) != 0 || cred.pid <= 0) return std::nullopt;
  int pidfd = -1;
  socklen_t tamanhoFd = sizeof pidfd;
  // The pidfd of the process that connected, taken by the kernel at connect(). Without it (an
  // older kernel) one opened now on the number, while the caller still waits for its answer.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &tamanhoFd) != 0 || pidfd < 0) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) return std::nullopt;
  }
  Par par(pidfd, cred.uid);
  if (par.Pid() != cred.pid) return std::nullopt;
  return par;
}

Par::Par(Par&& outro) noexcept : pidfd_(outro.pidfd_), uid_(outro.uid_) {
  outro.pidfd_ = -1;
}

Par::~Par() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<pid_t> Par::Pid() const {
  // The kernel writes -1 once the process ended: its number may belong to another one by then.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd_));
  std::string linha;
  while (std::getline(info, linha)) {
    if (!linha.starts_with("Pid:")) continue;
    std::string_view valor = comum::Aparar(std::string_view(linha).substr(4));
    pid_t pid = 0;
    auto [fim, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), pid);
    if (ec != std::errc{} || fim != valor.data() + valor.size() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

comum::Resultado<void> PrepararExclusaoReal() {
  // A hybrid layout: nft could not resolve the path, so there is nothing to make.
  struct statfs fs {};
  if (::statfs(bloqueio::MontagemDoCgroup.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return {};
  if (SystemdGereOsCgroups()) return {};
  // Parent first: the same two levels systemd would make.
  const std::string pai = caminhoDaExclusao().substr(0, caminhoDaExclusao().rfind('/'));
  for (const std::string& caminho : {pai, caminhoDaExclusao()}) {
    if (::mkdir(caminho.c_str(), 0755) != 0 && errno != EEXIST) {
      return comum::Falha(comum::ErroDoSistema("criar", caminho, errno));
    }
  }
  return {};
}

comum::Resultado<void> ExcluirReal(pid_t pid) {
  if (SystemdGereOsCgroups()) return ExcluirPeloSystemd(pid);
  // Removed by someone since the start: made again (the caller has the firewall name the new one).
  if (!bloqueio::ExclusaoNaMaquina()) {
    if (auto ok = PrepararExclusaoReal(); !ok) return ok;
  }
  if (!bloqueio::ExclusaoNaMaquina()) {
    return comum::Falhar(fmt::format("o cgroup {} não existe (cgroup2 não está em {})",
                                     comum::citar(caminhoDaExclusao()), bloqueio::MontagemDoCgroup));
  }
  const std::string procs = caminhoDaExclusao() + "/cgroup.procs";
  std::ofstream arquivo(procs);
  arquivo << pid;
  arquivo.flush();
  if (!arquivo) return comum::Falha(comum::ErroDoSistema("escrever", procs, errno));
  return {};
}

}  // namespace tangerinad
