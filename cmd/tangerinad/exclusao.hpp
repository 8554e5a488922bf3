#pragma once
// Programs run outside the tunnel: who asked (the socket's peer, as the kernel tells it) and
// how a process is placed in the exclusion's cgroup on this machine.

#include <sys/types.h>

#include <optional>

#include "comum/comum.hpp"

namespace tangerinad {

// The process at the other end of a connection, held by a pidfd so that a process that ended
// and a new one given its number are never taken for each other.
class Par {
 public:
  // From the connected socket's credentials; none when the kernel tells no process (one of
  // another pid namespace, or gone).
  static std::optional<Par> DoSocket(int socket);
  Par(Par&& outro) noexcept;
  Par& operator=(Par&&) = delete;
  Par(const Par&) = delete;
  ~Par();

  uid_t Uid() const { return uid_; }
  // The process's number right now, read from its pidfd; none once it ended.
  std::optional<pid_t> Pid() const;

 private:
  Par(int pidfd, uid_t uid) : pidfd_(pidfd), uid_(uid) {}
  int pidfd_ = -1;
  uid_t uid_ = 0;
};

// The exclusion's cgroup where no systemd manages the hierarchy: a directory of ours under the
// cgroup2 mount, made at start so the firewall can name it from the first policy on. Nothing
// to do (and no failure) where /sys/fs/cgroup is not cgroup2, or where systemd makes it (the
// slice is started with the daemon's unit).
comum::Resultado<void> PrepararExclusaoReal();
// Moves one process (its threads with it) into the exclusion's cgroup; its later children are
// born there.
comum::Resultado<void> ExcluirReal(pid_t pid);

// Where systemd runs (exclusao_systemd.cpp): the process goes into a transient scope in the
// package's slice, made through systemd's bus; the slice's cgroup is the exclusion's.
bool SystemdGereOsCgroups();
comum::Resultado<void> ExcluirPeloSystemd(pid_t pid);

}  // namespace tangerinad
