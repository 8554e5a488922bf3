#!/usr/bin/env bash
# Boots systemd as PID 1 of private PID, mount, IPC, host-name and cgroup namespaces, over an
# overlay of the machine's root whose writes land in DIR; the network namespace is the caller's.
# Usage: arrancar.sh DIR CGROUP
#   DIR     a directory of the caller's only (mode 0700) on a file system that outlives this
#           boot: booting again over the same DIR is a reboot, with the disk (/etc, /var, /usr
#           as the first boot left them) kept and /run and /tmp empty again
#   CGROUP  a cgroup v2 directory made for this run; this process moves into it before the cgroup
#           namespace is made, so the systemd inside sees it as its root and builds its slices
#           there instead of over the machine's own tree. The caller removes it afterwards.
# The machine's unit tangerina-teste-sessao.service is where entrar.sh puts the commands it runs.
# The shell execs into unshare, so the caller's process id is unshare's; unshare --kill-child
# ends that systemd, and with it everything in its namespaces, when unshare dies.
set -euo pipefail
dir=$1 cgroup=$2
echo $$ >"$cgroup/cgroup.procs"
exec unshare --pid --mount --ipc --uts --cgroup --kill-child --propagation private -- bash -euc '
  dir=$1
  mkdir -p "$dir/cima" "$dir/trabalho" "$dir/raiz"
  raiz=$dir/raiz
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/cima,workdir=$dir/trabalho" "$raiz"
  mount -t proc proc "$raiz/proc"
  # A sysfs of its own, mounted from this network namespace, so /sys/class/net lists this
  # machine'"'"'s links and not the host'"'"'s; read-only, as containers have it, which tells the
  # network managers inside that no udev runs here and links need not wait for it. A cgroup2
  # mounted from inside the new cgroup namespace shows only this run'"'"'s subtree, and being
  # cgroup2 makes systemd use the unified layout.
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$raiz/sys"
  mount -t cgroup2 cgroup2 "$raiz/sys/fs/cgroup"
  mount --rbind /dev "$raiz/dev"
  mount -t tmpfs tmpfs "$raiz/run"
  mount -t tmpfs tmpfs "$raiz/tmp"
  # A small default target: what the machine itself enables (gettys on its consoles, databases,
  # network managers that would rewrite the shared network) stays off.
  cat >"$raiz/etc/systemd/system/tangerina-teste.target" <<FIM
[Unit]
Description=Alvo do teste do Tangerina
Requires=basic.target dbus.socket
After=basic.target dbus.socket
Wants=tangerina-teste-sessao.service
AllowIsolate=yes
FIM
  # Where the commands the test runs inside live (entrar.sh), as a login session holds a
  # user'"'"'s commands: a unit'"'"'s cgroup, so systemd knows which unit each of them is in and can
  # move one into a scope of its own. Up from early in the boot to the last moment of a
  # shutdown, as the machine'"'"'s own processes are.
  cat >"$raiz/etc/systemd/system/tangerina-teste-sessao.service" <<FIM
[Unit]
Description=Sessão dos comandos do teste
DefaultDependencies=no

[Service]
ExecStart=/bin/sleep infinity
FIM
  ln -sfn /etc/systemd/system/tangerina-teste.target "$raiz/etc/systemd/system/default.target"
  exec chroot "$raiz" env container=tangerina-teste /lib/systemd/systemd
' arrancar "$dir"
