#!/usr/bin/env bash
# Staying connected while the machine changes under the connection, with a plain
# /etc/resolv.conf: home moves to a second network, the tunnel's userspace process dies (and
# dies again while it cannot be raised), a DHCP client renames its own resolv.conf over the
# tunnel's, and a burst of such rewrites makes the daemon back off and then come back. Measures the time from a change of network to traffic flowing again, and the
# daemon's context switches while idle, disconnected and connected.
# Run as root: tests/e2e/manter.sh   (E2E_OCIOSO=60 for the one-minute idle figures)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

iniciar_tudo
iniciar_segundo_enlace
iniciar_internet
# What arrives in the clear over the second link counts as a leak too.
no_servidor nft add rule inet vazamentos chegada iifname "$E2E_VETH_SRV2" ip daddr "$E2E_INTERNET_IP" counter name internet4
preparar_casa

# wireguard-go behind a switch: while $E2E_DIR/wg-falha exists it fails to start, so the daemon's
# attempts to raise a dead tunnel keep failing.
mkdir -p "$E2E_DIR/bin-daemon"
real_wg_go=$(command -v wireguard-go)
printf '#!/bin/sh\n[ -e %s/wg-falha ] && { echo "wireguard-go: falha de teste" >&2; exit 1; }\nexec %s "$@"\n' \
  "$E2E_DIR" "$real_wg_go" >"$E2E_DIR/bin-daemon/wireguard-go"
chmod 755 "$E2E_DIR/bin-daemon/wireguard-go"
E2E_PATH_DAEMON=$E2E_DIR/bin-daemon iniciar_daemon
iniciar_programa_de_fora
pid_daemon=$(pid_de tangerinad)
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"

ocioso_s=${E2E_OCIOSO:-10}
etapa "desconectado, o daemon não acorda (${ocioso_s} s)"
trocas_desconectado=$(ocioso "$pid_daemon" "$ocioso_s")
[ "$trocas_desconectado" = 0 ] || falhar "desconectado, o daemon trocou de contexto $trocas_desconectado vezes em ${ocioso_s} s"

etapa "entrar e conectar"
entrar_e_conectar

etapa "conectado e parado, o daemon só acorda com eventos (${ocioso_s} s)"
trocas_conectado=$(ocioso "$pid_daemon" "$ocioso_s")

etapa "a casa muda de rede e volta, várias vezes"
# Each move as a laptop sees it: the old link loses its address and goes down (taking its
# routes along), then the new network's default route appears. Timed from that route to the
# first answer from the far side through the tunnel.
tempos=()
for ((rodada = 1; rodada <= ${E2E_RODADAS:-4}; rodada++)); do
  if ((rodada % 2 == 1)); then
    de=$E2E_VETH_CASA para=$E2E_VETH_CASA2 gw=$E2E_SRV2_IP
  else
    de=$E2E_VETH_CASA2 para=$E2E_VETH_CASA gw=$E2E_SRV_IP
    ip link set "$para" up
    ip addr add "$E2E_CASA_IP/24" dev "$para"
  fi
  ip addr flush dev "$de"
  ip link set "$de" down
  inicio=$(agora_ms)
  ip route add default via "$gw" dev "$para"
  # Short tries: a request sent before the route moved is lost, and must not count its time-out.
  until [ "$(origem_vista 0.2)" = "$ip_tunel" ]; do
    [ $(($(agora_ms) - inicio)) -lt 15000 ] ||
      falhar "rodada $rodada: o lado de lá não viu $ip_tunel depois de mudar para $para (viu '$(origem_vista)')"
  done
  tempos+=($(($(agora_ms) - inicio)))
  esperar_nome "rodada $rodada, em $para"
  rota=$(ip route show "$E2E_SRV_IP/32")
  grep -q "via $gw dev $para" <<<"$rota" || falhar "rodada $rodada: a rota para o servidor não mudou para $para: $rota"
  if ((rodada % 2 == 0)); then
    ip link set "$E2E_VETH_CASA2" up
    ip addr add "$E2E_CASA2_IP/24" dev "$E2E_VETH_CASA2"
  fi
done
[ "$(situacao)" = conectado ] || falhar "depois das mudanças de rede a situação é '$(situacao)'"

etapa "desconectar não deixa rota para o servidor"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
[ -z "$(ip route show "$E2E_SRV_IP/32")" ] || falhar "sobrou rota para o servidor: $(ip route show "$E2E_SRV_IP/32")"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "desconectar não devolveu /etc/resolv.conf"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "depois de desconectar o lado de lá não vê $E2E_CASA_IP"

etapa "o processo do túnel morre: com problema, nada em claro, conectado de novo sozinho"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
esperar_origem "$ip_tunel" 20 || falhar "conectar de novo: o lado de lá não viu $ip_tunel"
zerar_vistos
matar_wireguard_da_casa || falhar "não achei o wireguard-go do wg-tg"
inicio=$(agora_ms)
viu_problema=
fim=$((SECONDS + 30))
until [ "$(situacao)" = conectado ] && [ -n "$viu_problema" ]; do
  [ "$(situacao)" = "com problema" ] && viu_problema=1
  vista=$(origem_na_internet 4 0.3)
  [ -z "$vista" ] || [ "$vista" = "$ip_tunel" ] || falhar "com o túnel morto a internet viu $vista"
  [ "$SECONDS" -lt "$fim" ] || falhar "30 s depois de o túnel morrer a situação é '$(situacao)' (viu com problema: ${viu_problema:-não})"
  sleep 0.05
done
registrar "o túnel voltou sozinho $(($(agora_ms) - inicio)) ms depois de o wireguard-go morrer"
esperar_origem "$ip_tunel" 20 || falhar "depois de voltar o lado de lá não viu $ip_tunel"
[ "$(linhas_no_log 'o túnel caiu')" -ge 1 ] || falhar "o log não diz que o túnel caiu"
[ "$(linhas_no_log 'túnel de pé de novo')" -ge 1 ] || falhar "o log não diz que o túnel voltou"

etapa "desconectar no meio das tentativas acaba com elas"
touch "$E2E_DIR/wg-falha"
matar_wireguard_da_casa || falhar "não achei o wireguard-go do wg-tg"
esperar 10 "duas tentativas falhas" bash -c "[ \$(grep -c 'de subir o túnel de novo falhou' '$E2E_DIR/tangerinad.log') -ge 2 ]"
[ "$(situacao)" = "com problema" ] || falhar "durante as tentativas a situação é '$(situacao)'"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar durante as tentativas: $saida"
tentativas=$(linhas_no_log 'de subir o túnel de novo')
sleep 5
[ "$(linhas_no_log 'de subir o túnel de novo')" = "$tentativas" ] || falhar "as tentativas continuaram depois de desconectar"
[ "$(situacao)" = desligado ] || falhar "depois de desconectar a situação é '$(situacao)'"
ip link show wg-tg >/dev/null 2>&1 && falhar "sobrou wg-tg"
[ -z "$(ip route show "$E2E_SRV_IP/32")" ] || falhar "sobrou rota para o servidor: $(ip route show "$E2E_SRV_IP/32")"
rm -f "$E2E_DIR/wg-falha"
nada_visto || falhar "com o túnel morto o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"

etapa "um cliente DHCP troca o resolv.conf: o do túnel volta, e ao desconectar fica o do DHCP"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
esperar_nome "antes do DHCP"
printf '# escrito pelo cliente DHCP\nnameserver %s\nsearch rede-nova\n' "$E2E_SRV_IP" >"$E2E_DIR/resolv.conf.dhcp"
cp "$E2E_DIR/resolv.conf.dhcp" /etc/.resolv.conf.dhcp
mv -f /etc/.resolv.conf.dhcp /etc/resolv.conf
inicio=$(agora_ms)
esperar 2 "o resolv.conf do túnel de volta" grep -q "^nameserver $E2E_TUNEL_SRV_IP\$" /etc/resolv.conf
registrar "o resolv.conf do túnel voltou $(($(agora_ms) - inicio)) ms depois da troca"
esperar_nome "depois do DHCP"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.dhcp" || falhar "depois de desconectar o resolv.conf não é o do DHCP:
$(cat /etc/resolv.conf)"

etapa "uma rajada de reescritas do resolv.conf: o daemon espera a janela e põe o do túnel de volta"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
esperar_nome "antes da rajada"
for ((i = 1; i <= 8; i++)); do
  printf '# rajada %s\nnameserver %s\n' "$i" "$E2E_SRV_IP" >"$E2E_DIR/resolv.conf.rajada"
  cp "$E2E_DIR/resolv.conf.rajada" /etc/.resolv.conf.rajada
  mv -f /etc/.resolv.conf.rajada /etc/resolv.conf
  sleep 0.4
done
[ "$(linhas_no_log 'paro de disputá-lo')" -ge 1 ] || falhar "depois da rajada o daemon não parou de disputar o resolv.conf"
inicio=$(agora_ms)
esperar 45 "o resolv.conf do túnel de volta depois da janela" grep -q "^nameserver $E2E_TUNEL_SRV_IP\$" /etc/resolv.conf
registrar "o resolv.conf do túnel voltou $(($(agora_ms) - inicio)) ms depois da rajada"
[ "$(linhas_no_log 'voltei a pôr o DNS do túnel')" -ge 1 ] || falhar "o log não diz que o DNS do túnel voltou"
esperar_nome "depois da rajada"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.rajada" || falhar "depois de desconectar o resolv.conf não é o último da rajada:
$(cat /etc/resolv.conf)"

sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
registrar "MEDIDAS: da mudança de rede ao tráfego de novo pelo túnel, mediana $(mediana "${tempos[@]}") ms" \
  "(todas: ${tempos[*]}); trocas de contexto do daemon em ${ocioso_s} s parado: desconectado $trocas_desconectado," \
  "conectado $trocas_conectado"
conferir_programa_de_fora
echo "e2e: manter passou (mudança de rede $(mediana "${tempos[@]}") ms)"
