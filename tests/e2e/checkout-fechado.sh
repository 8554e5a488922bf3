#!/usr/bin/env bash
# The rig's unprivileged user runs the client although the build lies under a directory that
# only root may enter, as a checkout in root's home does: the build is bound inside such a
# directory in the sandbox's own /run, and the client is run the way the journeys run it.
# Run as root: tests/e2e/checkout-fechado.sh
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

[ -x "$E2E_BUILD/cmd/tangerina/tangerina" ] || falhar "falta $E2E_BUILD/cmd/tangerina/tangerina"
# Only in the sandbox's tmpfs and mount namespace: both vanish with it, nothing to remove.
fechado=/run/checkout-fechado
mkdir -m 700 "$fechado"
mkdir "$fechado/build"
mount --bind "$E2E_BUILD" "$fechado/build"
E2E_BUILD=$fechado/build

preparar_casa
if setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- test -x "$E2E_BUILD/cmd/tangerina/tangerina"; then
  falhar "$E2E_USUARIO alcança $E2E_BUILD; o teste não provaria nada"
fi

saida=$(tangerina --ajuda) || falhar "tangerina --ajuda como $E2E_USUARIO: $saida"
[ "$(head -n 1 <<<"$saida")" = "Tangerina VPN — conexão com IP brasileiro." ] || falhar "ajuda inesperada: $saida"

# A command that reads the user's configuration and reports through the usual table.
status=0
saida=$(tangerina servidores 2>&1) || status=$?
[ "$status" = 1 ] || falhar "servidores sem conta: status $status, esperava 1: $saida"
grep -qF "Você ainda não entrou na sua conta neste computador." <<<"$saida" || falhar "servidores sem conta: $saida"
registrar "ok: $E2E_USUARIO roda o cliente com o checkout fechado para ele"
