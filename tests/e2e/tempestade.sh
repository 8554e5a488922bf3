#!/usr/bin/env bash
# A storm on one account: six loops of "tangerina conectar", "status" and "desconectar" run at
# once as the same user, while the daemon is killed (SIGKILL, now and then SIGTERM) and started
# again. Pauses and kills follow a seeded generator, so a run can be repeated.
#
# Races are expected to fail some commands: the daemon gone for a moment, another loop's
# connection coming up mid-command and cutting an answer of the service off. What may never
# happen is a failure that blames the service's configuration or answer when the service sent
# all of it: a cut answer is a network failure. At the end, after one disconnection and an
# orderly stop, the machine is exactly as before.
#
# Run as root: tests/e2e/tempestade.sh [CICLOS_POR_LACO]     (E2E_SEMENTE picks the seed)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

ciclos=${1:-8}
semente=${E2E_SEMENTE:-2323}
lacos=6


for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
# The service stands where the real one does, on the internet: reached around the tunnel while
# disconnected and through it while connected, so each loop's bring-up and tear-down moves the
# other loops' calls from one path to the other mid-exchange.
E2E_API="https://$E2E_INTERNET_IP:$E2E_API_PORTA"
for programa in "$E2E_BUILD/ferramentas/servico-local/servico-local" "$E2E_BUILD/ferramentas/eco-origem/eco-origem"; do
  [ -x "$programa" ] || falhar "falta $programa"
done
iniciar_rede
iniciar_servidor_wg
iniciar_dns
iniciar_eco
ip -n "$E2E_NS" addr add "$E2E_INTERNET_IP/32" dev lo
iniciar_servico --escutar "$E2E_INTERNET_IP"
preparar_casa
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"
rede_antes=$(foto_da_rede)
regras_antes=$(nft list ruleset)
iniciar_daemon
saida=$(entrar_na_conta) || falhar "entrar: $saida"

# One loop: CICLOS rounds of conectar, status, desconectar with short seeded pauses between
# them. Each command's result goes to its own file, one line each: the command, its exit status
# and its output on one line.
laco() {
  local n=$1 i comando saida status
  RANDOM=$((semente * 10 + n))
  for ((i = 0; i < ciclos; i++)); do
    for comando in conectar status desconectar; do
      sleep "0.$((RANDOM % 4))"
      status=0
      saida=$(tangerina "$comando" 2>&1) || status=$?
      printf '%s\t%s\t%s\n' "$comando" "$status" "$(tr '\n' ' ' <<<"$saida")" >>"$E2E_DIR/tempestade.$n"
    done
  done
}

etapa "$lacos laços de $ciclos ciclos (semente $semente), com o daemon morto e reiniciado"
for ((n = 1; n <= lacos; n++)); do
  laco "$n" &
  lembrar_processo "laco$n" "$!"
done
RANDOM=$semente
mortes=0
while :; do
  vivos=0
  for ((n = 1; n <= lacos; n++)); do
    pid=$(pid_de "laco$n") || continue
    if kill -0 "$pid" 2>/dev/null; then
      vivos=1
    else
      wait "$pid" || falhar "o laço $n falhou"
      esquecer_processo "laco$n"
    fi
  done
  [ "$vivos" = 1 ] || break
  sleep "$((2 + RANDOM % 3)).$((RANDOM % 10))"
  # One stop in four is orderly; the others leave whatever was half done to the next start.
  sinal=KILL
  ((RANDOM % 4)) || sinal=TERM
  sinalizar_daemon "$sinal"
  mortes=$((mortes + 1))
  iniciar_daemon
done

cat "$E2E_DIR"/tempestade.* >"$E2E_DIR/tempestade.todos"
total=$(grep -c $'^conectar\t' "$E2E_DIR/tempestade.todos" || true)
ok=$(grep -cE $'^conectar\t0\t' "$E2E_DIR/tempestade.todos" || true)
sem_rede=$(grep -c $'^conectar\t.*Não consegui falar com o Tangerina' "$E2E_DIR/tempestade.todos" || true)
registrar "conectar: $ok de $total com sucesso, $sem_rede sem rede; o daemon parou $mortes vezes"
# What failed, and how often each reason came up.
grep -vE $'^[a-z]+\t0\t' "$E2E_DIR/tempestade.todos" | cut -f1,3 | sort | uniq -c | sort -rn >&2 || true

if grep -E 'a configuração recebida não tem|resposta inesperada da API' "$E2E_DIR/tempestade.todos" >&2; then
  falhar "um conectar culpou a configuração ou a resposta do serviço, que o serviço mandou inteira"
fi
[ "$ok" -gt 0 ] || falhar "nenhum conectar deu certo: a tempestade não testou nada"
[ "$mortes" -gt 0 ] || falhar "o daemon não foi morto nenhuma vez"

etapa "depois da tempestade: desconectar e parar deixam a máquina como antes"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar no fim: $saida"
sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
# A start after a kill has no record of the escape route the killed run added, and a tear-down
# by a handle that did not raise the connection leaves it (the next bring-up takes it as it is):
# that host route to the server through the home gateway is the one difference allowed.
rede_depois() { foto_da_rede | grep -v "^$E2E_SRV_IP via " || true; }
[ "$(rede_depois)" = "$rede_antes" ] || falhar "rotas ou interfaces diferentes de antes:
$(diff <(echo "$rede_antes") <(rede_depois) || true)"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "/etc/resolv.conf não voltou byte a byte"
[ "$(nft list ruleset)" = "$regras_antes" ] || falhar "o firewall não voltou ao que era:
$(diff <(echo "$regras_antes") <(nft list ruleset) || true)"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "o lado de lá não vê $E2E_CASA_IP"
echo "e2e: tempestade passou ($ok de $total conectar com sucesso, $sem_rede sem rede, $mortes paradas do daemon)"
