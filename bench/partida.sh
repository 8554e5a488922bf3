#!/usr/bin/env bash
# How fast the client starts and connects, measured on the end-to-end rig (tests/e2e/rede.sh),
# in one go. Not a test: it prints figures and judges nothing.
#
#   tangerina status     against  ip -br link   (the real daemon answers; runs alternate)
#   tangerina --ajuda    against  ip -br link   (runs alternate)
#   tangerina conectar   until its answer, and until the first packet that crosses the tunnel
#                        comes back from the far side (a disconnection, not timed, between runs)
#
# Each figure is the median of its runs; a ratio is the median of the ratios of the pairs, so
# a machine that speeds up or slows down during the run does not tilt it.
#
# Run as root (the rig needs namespaces and the sandbox):
#   bash bench/partida.sh [PARES [CONEXOES]]        default 31 pairs, 15 connections
# E2E_BUILD=DIR picks the build to measure; by default the optimised one of the "bench" preset:
#   cmake --preset bench && cmake --build --preset bench \
#     --target tangerina tangerinad servico-local eco-origem linha-unix
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
: "${E2E_BUILD:=$raiz/build/bench}"
export E2E_BUILD
source "$raiz/tests/e2e/rede.sh"
na_caixa "$@"

pares=${1:-31}
conexoes=${2:-15}
cliente=$E2E_BUILD/cmd/tangerina/tangerina
for programa in "$cliente" "$E2E_BUILD/cmd/tangerinad/tangerinad"; do
  [ -x "$programa" ] || falhar "falta $programa"
done

# Microseconds, from bash's own clock: reading it starts no process.
agora_us() { echo "${EPOCHREALTIME/./}"; }

# tempo_de VAR COMANDO...: runs the command, output discarded, and puts its wall time in
# microseconds in VAR. The command must succeed: timing a failure measures nothing.
tempo_de() {
  local -n _destino=$1
  shift
  local t0 t1
  t0=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1 || falhar "falhou durante a medida: $*"
  t1=${EPOCHREALTIME/./}
  _destino=$((t1 - t0))
}

mediana() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

# comparar NOME A... -- B...: PARES alternating runs of A and B (B first in every other pair,
# so neither always runs on a warmer cache); prints both medians and the median ratio.
comparar() {
  local nome=$1 a=() b=() ta tb i
  shift
  while [ "$1" != -- ]; do a+=("$1") && shift; done
  shift
  b=("$@")
  local tempos_a=() tempos_b=() razoes=()
  tempo_de ta "${a[@]}" && tempo_de tb "${b[@]}" # warm-up
  for ((i = 0; i < pares; i++)); do
    if ((i % 2)); then
      tempo_de tb "${b[@]}" && tempo_de ta "${a[@]}"
    else
      tempo_de ta "${a[@]}" && tempo_de tb "${b[@]}"
    fi
    tempos_a+=("$ta") && tempos_b+=("$tb")
    razoes+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')")
  done
  printf '%-34s %s   ip -br link %s   razão %sx   (medianas de %d pares)\n' "$nome" \
    "$(ms "$(printf '%s\n' "${tempos_a[@]}" | mediana)")" "$(ms "$(printf '%s\n' "${tempos_b[@]}" | mediana)")" \
    "$(printf '%s\n' "${razoes[@]}" | mediana | awk '{ printf "%.2f", $1 }')" "$pares"
}

# What the far side says of a request from here, read over bash's own TCP, so waiting for it
# starts no process. Leaves the answer's last line in $eco.
perguntar_ao_eco() {
  local linha
  eco=""
  exec 3<>"/dev/tcp/$E2E_LONGE_IP/$E2E_ECO_PORTA" || return 1
  printf 'GET / HTTP/1.0\r\n\r\n' >&3
  while IFS= read -r -t 5 linha <&3; do eco=${linha%$'\r'}; done
  exec 3<&-
}

iniciar_tudo
preparar_casa
iniciar_daemon
saida=$(entrar_na_conta) || falhar "entrar: $saida"

registrar "medindo ($pares pares; build $E2E_BUILD)"
comparar "tangerina status" "$cliente" status -- ip -br link
comparar "tangerina --ajuda" "$cliente" --ajuda -- ip -br link

# One connection first, not counted: the device is registered and the caches are warm.
tangerina conectar >/dev/null 2>&1 || falhar "conectar: $(tangerina conectar 2>&1)"
tangerina desconectar >/dev/null 2>&1 || falhar "desconectar"
respostas=() primeiros=()
for ((i = 0; i < conexoes; i++)); do
  t0=$(agora_us)
  tangerina conectar >"$E2E_DIR/conectar.saida" 2>&1 || falhar "conectar: $(cat "$E2E_DIR/conectar.saida")"
  t1=$(agora_us)
  for ((n = 0; ; n++)); do
    eco=""
    perguntar_ao_eco || true
    [ -n "$eco" ] && [ "$eco" != "$E2E_CASA_IP" ] && break
    [ "$n" -lt 200 ] || falhar "nada atravessou o túnel (o lado de lá viu '$eco')"
    sleep 0.005
  done
  t2=$(agora_us)
  respostas+=($((t1 - t0))) && primeiros+=($((t2 - t0)))
  tangerina desconectar >/dev/null 2>&1 || falhar "desconectar"
done
printf '%-34s %s   (mediana de %d)\n' "tangerina conectar até a resposta" \
  "$(ms "$(printf '%s\n' "${respostas[@]}" | mediana)")" "$conexoes"
printf '%-34s %s   (mediana de %d)\n' "conectar até o primeiro pacote" \
  "$(ms "$(printf '%s\n' "${primeiros[@]}" | mediana)")" "$conexoes"
