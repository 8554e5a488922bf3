#!/usr/bin/env bash
# What abuse and a long life cost the daemon, measured on the end-to-end rig (tests/e2e/rede.sh)
# in one go. Not a test: it prints figures and judges nothing.
#
#   idle           resident memory of a daemon that has started and answered once
#   idle conns     resident memory and threads while 3,000 connections that send nothing are
#                  held, and the latency of "status" meanwhile (median and slowest of 20)
#   cycles         resident memory while connected, and after 10 and after CICLOS cycles of
#                  tangerina conectar / status / desconectar
#   round trips    "status" round trips per second with 32 clients, in alternating rounds
#                  against the build ANTES names and against linha-fixa, a server that only
#                  reads a line and answers it; medians, and the medians of the ratios
#
# Run as root (the rig needs namespaces and the sandbox):
#   bash bench/abuso.sh [CICLOS [RODADAS [REPETICOES]]]    default 150 cycles, 9 rounds, 1 run
# E2E_BUILD=DIR picks the build to measure (default: this checkout's "bench" build); ANTES=DIR a
# build of an earlier version of the daemon, measured the same way and compared with:
#   cmake --preset bench && cmake --build --preset bench \
#     --target tangerina tangerinad servico-local eco-origem linha-unix carga linha-fixa
# (ANTES needs tangerinad and linha-unix built; the client and the load come from E2E_BUILD.)
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
: "${E2E_BUILD:=$raiz/build/bench}"
export E2E_BUILD ANTES
source "$raiz/tests/e2e/rede.sh"
na_caixa "$@"

ciclos=${1:-150}
rodadas=${2:-9}
repeticoes=${3:-1}
carga=$E2E_BUILD/bench/carga
fixa=$E2E_BUILD/bench/linha-fixa
for programa in "$E2E_BUILD/cmd/tangerina/tangerina" "$E2E_BUILD/cmd/tangerinad/tangerinad" "$carga" "$fixa"; do
  [ -x "$programa" ] || falhar "falta $programa"
done
if [ -n "${ANTES:-}" ]; then
  for programa in "$ANTES/cmd/tangerinad/tangerinad" "$ANTES/ferramentas/linha-unix/linha-unix"; do
    [ -x "$programa" ] || falhar "falta $programa"
  done
fi

campo() { awk -v c="$2:" '$1 == c { print $2 }' "/proc/$1/status"; }
kib() { echo "$(campo "$1" VmRSS) KiB"; }
mediana() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
medida() { printf 'bench: %-8s %s\n' "$1" "$2"; }

iniciar_tudo
preparar_casa

# medir NOME BUILD: every figure but the round trips, for the daemon of BUILD.
medir() {
  local nome=$1 build=$2 pid i n r10 rfim
  E2E_BUILD=$build iniciar_daemon
  pid=$(pid_de tangerinad)
  [ -f "$E2E_CASA_USUARIO/.config/tangerina/conta.json" ] || entrar_na_conta >/dev/null || falhar "entrar"
  sleep 1
  medida "$nome" "ocioso, desconectado: $(kib "$pid"), $(campo "$pid" Threads) threads"
  "$carga" -socket "$E2E_SOCKET" -ociosas 3000 -amostras 20 -comando status -pid "$pid" |
    while read -r linha; do medida "$nome" "$linha"; done
  sleep 1
  medida "$nome" "depois de soltar as 3000: $(kib "$pid"), $(campo "$pid" Threads) threads"
  for ((n = 1; n <= repeticoes; n++)); do
    for ((i = 1; i <= ciclos; i++)); do
      tangerina conectar >/dev/null 2>&1 || falhar "$nome: conectar no ciclo $i"
      [ "$i" = 10 ] && [ "$n" = 1 ] && medida "$nome" "conectado (ciclo 10): $(kib "$pid"), $(campo "$pid" Threads) threads"
      tangerina status >/dev/null 2>&1 || falhar "$nome: status no ciclo $i"
      tangerina desconectar >/dev/null 2>&1 || falhar "$nome: desconectar no ciclo $i"
      [ "$i" = 10 ] && r10=$(campo "$pid" VmRSS)
    done
    rfim=$(campo "$pid" VmRSS)
    medida "$nome" "ciclos, execução $n: ciclo 10 $r10 KiB, ciclo $ciclos $rfim KiB, crescimento $((rfim - r10)) KiB"
  done
  sinalizar_daemon TERM
}

medir depois "$E2E_BUILD"
[ -n "${ANTES:-}" ] && medir antes "$ANTES"

# Round trips: every server runs at once, idle, each on its own socket; rounds alternate which
# goes first, so neither always meets a warmer machine.
iniciar_processo d-depois "" "$E2E_BUILD/cmd/tangerinad/tangerinad" -socket /run/bench-depois.sock
[ -n "${ANTES:-}" ] && iniciar_processo d-antes "" "$ANTES/cmd/tangerinad/tangerinad" -socket /run/bench-antes.sock
iniciar_processo linha-fixa "" "$fixa" /run/bench-fixa.sock
servidores=(depois fixa)
[ -n "${ANTES:-}" ] && servidores=(depois antes fixa)
for s in "${servidores[@]}"; do
  esperar 15 "o servidor $s" "$E2E_BUILD/ferramentas/linha-unix/linha-unix" "/run/bench-$s.sock" '{"versao":1,"comando":"status"}'
done
declare -A taxas
for ((r = 0; r < rodadas; r++)); do
  ordem=("${servidores[@]}")
  ((r % 2)) && ordem=($(printf '%s\n' "${servidores[@]}" | tac))
  for s in "${ordem[@]}"; do
    t=$("$carga" -socket "/run/bench-$s.sock" -clientes 32 -segundos 3 -comando status | sed -n 's/.*(\([0-9]*\)\/s).*/\1/p')
    taxas[$s]+="$t "
  done
done
for s in "${servidores[@]}"; do
  medida "$s" "status com 32 clientes: mediana $(tr ' ' '\n' <<<"${taxas[$s]}" | grep . | mediana) idas e voltas/s (rodadas: ${taxas[$s]})"
done
razao() { # razao A B: the median over rounds of A's rate divided by B's
  paste <(tr ' ' '\n' <<<"${taxas[$1]}" | grep .) <(tr ' ' '\n' <<<"${taxas[$2]}" | grep .) |
    awk '{ printf "%.3f\n", $1 / $2 }' | mediana
}
[ -n "${ANTES:-}" ] && medida depois "idas e voltas / as de antes: mediana das razões $(razao depois antes)"
medida depois "idas e voltas / as de linha-fixa: mediana das razões $(razao depois fixa)"
[ -n "${ANTES:-}" ] && medida antes "idas e voltas / as de linha-fixa: mediana das razões $(razao antes fixa)"
exit 0
