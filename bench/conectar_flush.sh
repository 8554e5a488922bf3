#!/usr/bin/env bash
# From a flush of the ruleset to our table back while a "conectar" from the blocked state is in
# the middle of a slow program of its bring-up (making the interface takes 3 s here), measured on
# the end-to-end rig (tests/e2e/rede.sh). Not a test: it prints figures and judges nothing.
# Run as root:
#   bash bench/conectar_flush.sh [RODADAS]    default 10 rounds
# E2E_BUILD=DIR picks the build (default: this checkout's "teste" build); TANGERINAD=FILE a
# daemon of another version, measured the same way.
set -euo pipefail
source "$(dirname "$0")/../tests/e2e/rede.sh"
na_caixa "$@"

rodadas=${1:-10}

# A wrapper first in the daemon's PATH: making the interface takes 3 s, as a slow `ip` on a
# loaded machine would.
falsos="$E2E_DIR/falsos-lentos"
mkdir -p "$falsos"
real=$(command -v ip)
comecou="$E2E_DIR/programa-lento-comecou"
cat >"$falsos/ip" <<FIM
#!/bin/bash
if [ "\$*" = "link add wg-tg type wireguard" ]; then
  : >"$comecou"
  sleep 3
fi
exec "$real" "\$@"
FIM
chmod 755 "$falsos/ip"
export E2E_PATH_DAEMON=$falsos
[ -z "${TANGERINAD:-}" ] || usar_outro_daemon "$TANGERINAD"

iniciar_tudo
iniciar_internet
preparar_casa
echo "BloqueioSempre=sim" >/etc/tangerinad.conf
iniciar_daemon
esperar 15 "o bloqueio" bloqueio_presente
saida=$(entrar_na_conta) || falhar "entrar: $saida"

etapa "nft flush ruleset 0,3 s dentro do programa lento da subida, $rodadas vezes"
tempos=()
for ((rodada = 1; rodada <= rodadas; rodada++)); do
  rm -f "$comecou"
  tangerina conectar >"$E2E_DIR/conectar.log" 2>&1 &
  conectando=$!
  esperar 20 "o programa lento começar" test -e "$comecou"
  sleep 0.3
  inicio=$(agora_ms)
  nft flush ruleset
  until bloqueio_presente; do
    if [ $(($(agora_ms) - inicio)) -ge 20000 ]; then
      registrar "rodada $rodada: a tabela não voltou em 20 s"
      break
    fi
    sleep 0.005
  done
  tempos+=($(($(agora_ms) - inicio)))
  wait "$conectando" || registrar "rodada $rodada: conectar falhou: $(cat "$E2E_DIR/conectar.log")"
  tangerina desconectar >/dev/null 2>&1 || true
  # Spaced so the put-backs stay within the daemon's limit of ten in ten seconds.
  sleep 1.2
done
registrar "MEDIDAS: conectar a partir do bloqueio com um programa da subida de 3 s, do nft flush ruleset à tabela listada: mediana $(mediana "${tempos[@]}") ms (todas: ${tempos[*]})"
