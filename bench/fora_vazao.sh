#!/usr/bin/env bash
# Bulk download through the tunnel with and without the exclusion's rules in the table, in one
# run of the rig: the rules are there while the exclusion's cgroup exists, so the cgroup is
# removed (and the table put back by the daemon after a flush) for the runs without them.
# Prints the median of five downloads of 64 MiB each way.
# Run as root: bench/fora_vazao.sh   (E2E_BUILD names the build directory)
set -euo pipefail
source "$(dirname "$0")/../tests/e2e/rede.sh"
na_caixa "$@"

CGROUP=/sys/fs/cgroup/tangerina.slice/tangerina-fora.slice
# The sandbox's own cgroup2 subtree, where the daemon makes the exclusion's cgroup.
[ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || falhar "a caixa não tem cgroup2 em /sys/fs/cgroup"

iniciar_tudo
iniciar_internet
preparar_casa
iniciar_daemon
entrar_e_conectar
head -c 64M /dev/zero >"$E2E_DIR/grande"
iniciar_processo http "$E2E_NS" python3 -m http.server 8081 --bind "$E2E_INTERNET_IP" --directory "$E2E_DIR"
esperar 10 "o servidor http" curl -s -o /dev/null "http://$E2E_INTERNET_IP:8081/"

com_regras() { nft list table inet tangerina 2>/dev/null | grep -q "chain fora "; }
sem_regras() { bloqueio_presente && ! com_regras; }
medir() {
  local v=() _
  for _ in 1 2 3 4 5; do
    v+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://$E2E_INTERNET_IP:8081/grande" | cut -d. -f1)")
  done
  mediana "${v[@]}"
}

com_regras || falhar "a tabela não tem as regras da exclusão"
[ "$(origem_na_internet 4)" = "$ip_tunel" ] || falhar "o download não passaria pelo túnel"
com1=$(medir)
rmdir "$CGROUP"
nft flush ruleset
esperar 15 "a tabela sem as regras da exclusão" sem_regras
sem=$(medir)
mkdir "$CGROUP"
nft flush ruleset
esperar 15 "a tabela com as regras da exclusão" com_regras
com2=$(medir)
registrar "vazão pelo túnel (mediana de 5 × 64 MiB, bytes/s): com as regras $com1 e $com2, sem $sem"
