#!/usr/bin/env bash
# The event stream on the rig: eight watchers (`tangerina eventos --json` as the user) cost an
# idle daemon no wake-ups and "status" no time; a dying tunnel, a flush of the ruleset and a
# change of network each reach them as their own lines, in order and numbered. Measures the time
# from a change to its line at a watcher (median and slowest of E2E_MUDANCAS, 100 by default),
# status round trips with 0 and 8 watchers, and the idle daemon's wake-ups with 8 watchers.
# Run as root: tests/e2e/eventos.sh
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

iniciar_tudo
iniciar_segundo_enlace
preparar_casa
iniciar_daemon
pid_daemon=$(pid_de tangerinad)

# status_ms N: the median and the slowest of N status round trips, in milliseconds.
status_ms() {
  local tempos=() n ms
  for ((n = 0; n < $1; n++)); do
    ms=$(linha_unix '{"versao":1,"comando":"status"}' 2>&1 >/dev/null | sed -n 's/.*ms=\([0-9.]*\).*/\1/p')
    tempos+=("${ms:-0}")
  done
  printf 'mediana %s ms, pior %s ms' "$(mediana "${tempos[@]}")" "$(printf '%s\n' "${tempos[@]}" | sort -n | tail -n 1)"
}

etapa "status sem acompanhantes"
sem=$(status_ms 100)
registrar "status, 0 acompanhantes: $sem"

etapa "oito acompanhantes"
# Each line stamped with the moment it arrived (bash's clock: no program started per line).
for i in 1 2 3 4 5 6 7 8; do
  tangerina eventos --json 2>"$E2E_DIR/eventos$i.err" |
    while IFS= read -r linha; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$linha"; done >"$E2E_DIR/eventos$i" &
done
esperar 10 "os oito acompanhantes" bash -c "for i in 1 2 3 4 5 6 7 8; do grep -q '\"evento\":\"estado\"' '$E2E_DIR/eventos'\$i || exit 1; done"
um_a_mais=$(tangerina eventos 2>&1) && falhar "um nono acompanhante do mesmo usuário foi aceito"
[ "$um_a_mais" = "já há 8 acompanhamentos abertos por este usuário; feche um antes de abrir outro" ] ||
  falhar "o nono acompanhante: $um_a_mais"

# Before the round trips below: the request loop wakes once at each connection's deadline (120
# s after it came), also for one answered long ago, and those wake-ups are not the watchers'.
etapa "desconectado, com oito acompanhantes o daemon não acorda (20 s)"
despertares=$(ocioso "$pid_daemon" 20)
registrar "despertares do daemon ocioso com 8 acompanhantes em 20 s: $despertares"
[ "$despertares" = 0 ] || falhar "o daemon ocioso acordou $despertares vezes com oito acompanhantes"

com=$(status_ms 100)
registrar "status, 8 acompanhantes: $com"

etapa "entrar e conectar"
entrar_e_conectar

# linhas_de I EVENTO: the lines of watcher I for that event, without the arrival stamp.
linhas_de() { grep -F "\"evento\":\"$2\"" "$E2E_DIR/eventos$1" | cut -d' ' -f2- || true; }

etapa "o túnel morre"
matar_wireguard_da_casa || falhar "não achei o wireguard-go do wg-tg"
esperar 20 "a linha do túnel caído" bash -c "grep -q '\"problema\":\"tunel_caiu\"' '$E2E_DIR/eventos1'"
esperar 30 "a linha do túnel de volta" bash -c "grep -q '\"movimento\":\"religar\"' '$E2E_DIR/eventos1'"
esperar_conectado "o túnel de volta"

etapa "outro programa apaga as regras"
nft flush ruleset
esperar 10 "a linha do reparo" bash -c "grep -q '\"evento\":\"reparo\",[^ ]*\"protecao\":\"bloqueio\"' '$E2E_DIR/eventos1'"

etapa "a casa muda de rede"
ip addr flush dev "$E2E_VETH_CASA"
ip link set "$E2E_VETH_CASA" down
ip route add default via "$E2E_SRV2_IP" dev "$E2E_VETH_CASA2"
esperar 15 "a linha da rede nova" bash -c "grep -q '\"evento\":\"rede\",[^ ]*\"saida\":\"$E2E_VETH_CASA2\"' '$E2E_DIR/eventos1'"

etapa "mudança -> linha, ${E2E_MUDANCAS:-100} vezes"
# A reload is a change the daemon publishes as soon as it has read the settings: the time from
# the signal to the line at a watcher is the stream's own.
tempos=()
for ((n = 0; n < ${E2E_MUDANCAS:-100}; n++)); do
  antes=$(linhas_de 8 ajustes | wc -l)
  inicio=${EPOCHREALTIME/./}
  kill -HUP "$pid_daemon"
  for ((k = 0; k < 2000; k++)); do
    [ "$(linhas_de 8 ajustes | wc -l)" -gt "$antes" ] && break
    sleep 0.005
  done
  chegada=$(grep -F '"evento":"ajustes"' "$E2E_DIR/eventos8" | tail -n 1 | cut -d' ' -f1)
  [ -n "$chegada" ] || falhar "a linha da releitura não chegou"
  tempos+=($(((chegada - inicio))))
done
pior=$(printf '%s\n' "${tempos[@]}" | sort -n | tail -n 1)
registrar "mudança -> linha (µs): mediana $(mediana "${tempos[@]}"), pior $pior"

etapa "as linhas de cada acompanhante: todas, em ordem, numeradas"
for i in 1 2 3 4 5 6 7 8; do
  numeros=$(cut -d' ' -f2- "$E2E_DIR/eventos$i" | sed -n 's/.*"numero":\([0-9]*\).*/\1/p')
  primeiro=$(head -n 1 <<<"$numeros")
  ultimo=$(tail -n 1 <<<"$numeros")
  [ "$(wc -l <<<"$numeros")" = $((ultimo - primeiro + 1)) ] || falhar "acompanhante $i: números com buraco"
  diff <(seq "$primeiro" "$ultimo") <(printf '%s\n' "$numeros") >/dev/null || falhar "acompanhante $i: fora de ordem"
  cmp -s <(cut -d' ' -f2- "$E2E_DIR/eventos1" | tail -n +2) <(cut -d' ' -f2- "$E2E_DIR/eventos$i" | tail -n +2) ||
    falhar "o acompanhante $i viu outra história que o primeiro"
done
historia=$(cut -d' ' -f2- "$E2E_DIR/eventos1" | sed -n 's/.*"evento":"\([a-z]*\)".*"movimento":"\([a-z_]*\)".*/\1 \2/p; s/.*"evento":"\(reparo\|rede\)".*/\1/p' | uniq)
registrar "história: $(tr '\n' ' ' <<<"$historia")"
for passo in "situacao conectar" "situacao subir" "situacao cair" "situacao religar" "reparo" "rede"; do
  grep -qx "$passo" <<<"$historia" || falhar "faltou \"$passo\" na história"
done

etapa "o daemon para: os acompanhantes dizem isso e terminam"
sinalizar_daemon TERM
# With --json the client reports its end as JSON on standard output, after the last record.
for i in 1 2 3 4 5 6 7 8; do
  esperar 10 "o fim do acompanhante $i" grep -q '"ok":false,"erro":"o serviço do Tangerina parou' "$E2E_DIR/eventos$i"
done
echo "e2e eventos: ok"
