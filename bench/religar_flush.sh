#!/usr/bin/env bash
# From a flush of the ruleset to our table back while the daemon is raising a dead tunnel again
# and cannot (neither the kernel nor wireguard-go make the interface for a while), measured on
# the end-to-end rig (tests/e2e/rede.sh). Not a test: it prints figures and judges nothing.
# Run as root:
#   bash bench/religar_flush.sh [RODADAS]    default 10 rounds
# E2E_BUILD=DIR picks the build (default: this checkout's "teste" build); TANGERINAD=FILE a
# daemon of another version, measured the same way.
set -euo pipefail
source "$(dirname "$0")/../tests/e2e/rede.sh"
na_caixa "$@"

rodadas=${1:-10}
status_situacao() { situacao || true; }

# Wrappers first in the daemon's PATH: while the flag exists, neither way of making the
# interface works, as on a machine whose WireGuard broke.
bandeira="$E2E_DIR/sem-tunel"
falsos="$E2E_DIR/falsos-sem-tunel"
mkdir -p "$falsos"
for programa in ip wireguard-go; do
  real=$(command -v "$programa")
  cat >"$falsos/$programa" <<FIM
#!/bin/bash
if [ -e "$bandeira" ]; then
  case "\$*" in
    "link add wg-tg type wireguard" | "wg-tg") echo "sem túnel agora" >&2; exit 1 ;;
  esac
fi
exec "$real" "\$@"
FIM
  chmod 755 "$falsos/$programa"
done
export E2E_PATH_DAEMON=$falsos
[ -z "${TANGERINAD:-}" ] || usar_outro_daemon "$TANGERINAD"

iniciar_tudo
iniciar_internet
preparar_casa
iniciar_daemon

etapa "conectar, e o túnel morre sem poder subir de novo"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
esperar_nome "conectado"
touch "$bandeira"
matar_wireguard_da_casa || falhar "não achei o wireguard-go do wg-tg"
fim=$((SECONDS + 10))
until [ "$(status_situacao)" = "com problema" ] || [ "$SECONDS" -ge "$fim" ]; do sleep 0.1; done
registrar "situação: $(status_situacao)"
sleep 1

etapa "nft flush ruleset, $rodadas vezes, com o túnel sendo religado"
tempos=()
for ((rodada = 1; rodada <= rodadas; rodada++)); do
  inicio=$(agora_ms)
  nft flush ruleset
  until bloqueio_presente; do
    if [ $(($(agora_ms) - inicio)) -ge 70000 ]; then
      registrar "rodada $rodada: a tabela não voltou em 70 s"
      break
    fi
    sleep 0.005
  done
  tempos+=($(($(agora_ms) - inicio)))
  # Spaced so ten put-backs stay within the daemon's limit of ten in ten seconds.
  sleep 1.2
done
tentativas=$(linhas_no_log 'de subir o túnel de novo falhou')

rm -f "$bandeira"
fim=$((SECONDS + 90))
until [ "$(status_situacao)" = conectado ] || [ "$SECONDS" -ge "$fim" ]; do sleep 0.5; done
registrar "MEDIDAS: com o túnel sendo religado ($tentativas tentativas falhas), do nft flush ruleset à tabela listada, mediana $(mediana "${tempos[@]}") ms (todas: ${tempos[*]}); depois, situação '$(status_situacao)'"
