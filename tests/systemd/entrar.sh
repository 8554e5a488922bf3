#!/usr/bin/env bash
# Runs a command inside the machine that arrancar.sh booted as one of its own processes: in
# every namespace of its systemd (its root and working directory too) and in the cgroup of its
# session unit, where systemd knows which unit the command is in, as a user's shell is known to
# be in a session's scope. (Of a process in a cgroup of no unit, systemd names as its unit the
# scope it was just asked to move it into, before the move is made: tangerina-fora, told the move
# was done, would run its command where it stood.) Usage: bash entrar.sh ENTRADA PID SESSAO COMMAND [ARG...]
#   ENTRADA  a leaf cgroup v2 directory inside the subtree given to arrancar.sh, as this side
#            sees it, of no unit of the machine
#   PID      that systemd's process id, as this side sees it
#   SESSAO   the session unit's cgroup as the machine sees it (under its /sys/fs/cgroup)
# Two moves, each made by a process that sees both ends in its cgroup namespace: this one into
# ENTRADA, from outside; the command itself into SESSAO, from inside. nsenter stays in ENTRADA
# waiting for the command: it is outside the machine's PID namespace, and in a unit's cgroup
# systemd would read it as process 0.
set -euo pipefail
entrada=$1 pid=$2 sessao=$3
shift 3
echo $$ >"$entrada/cgroup.procs"
exec nsenter -t "$pid" -a -r -w sh -c 'echo $$ >"/sys/fs/cgroup$1/cgroup.procs" && shift && exec "$@"' entrar "$sessao" "$@"
