#!/usr/bin/env bash
# A server reachable only over IPv6, as on IPv6-only and NAT64 networks: its name resolves to an
# IPv6 address alone. Connected, traffic crosses the tunnel; the escape route is a /128 through
# home's IPv6 gateway and follows home to another network; after desconectar no route to the
# server is left.
# Run as root: tests/e2e/ipv6.sh   (E2E_BUILD names the build directory)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"


E2E_NOME_SERVIDOR6=vpn6.tangerina.teste

rota_de_escape() { ip -6 route show "$E2E_SRV_IP6/128"; }

for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
iniciar_rede
iniciar_servidor_wg
iniciar_dns
iniciar_eco
# The service hands out the server by a name that only has an IPv6 address.
iniciar_servico --endpoint "$E2E_NOME_SERVIDOR6:$E2E_WG_PORTA"
printf '%s %s\n' "$E2E_SRV_IP6" "$E2E_NOME_SERVIDOR6" >>/etc/hosts
getent ahostsv4 "$E2E_NOME_SERVIDOR6" >/dev/null && falhar "$E2E_NOME_SERVIDOR6 não devia ter endereço IPv4"
iniciar_segundo_enlace
preparar_casa
iniciar_daemon

etapa "conectar a um servidor só IPv6"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
ip_tunel=$(endereco_do_aparelho)
esperar_origem "$ip_tunel" 20 || falhar "conectado: o lado de lá não viu $ip_tunel (viu '$(origem_vista)')"
esperar_nome "conectado"
rota=$(rota_de_escape)
grep -q "via $E2E_SRV_IP6 dev $E2E_VETH_CASA" <<<"$rota" ||
  falhar "a rota de escape não é um /128 pelo gateway IPv6 de casa: '$rota' ($(ip -6 route show table main | tr '\n' ' '))"

etapa "a casa muda para outra rede IPv6"
ip addr flush dev "$E2E_VETH_CASA"
ip link set "$E2E_VETH_CASA" down
inicio=$(agora_ms)
ip -6 route add default via "$E2E_SRV2_IP6" dev "$E2E_VETH_CASA2"
until [ "$(origem_vista 0.2)" = "$ip_tunel" ]; do
  [ $(($(agora_ms) - inicio)) -lt 15000 ] ||
    falhar "depois de mudar de rede o lado de lá não viu $ip_tunel (viu '$(origem_vista)'; rota: '$(rota_de_escape)')"
done
registrar "tráfego pelo túnel de novo $(($(agora_ms) - inicio)) ms depois da nova rota padrão IPv6"
# IPv6 to the server flows by the new default route alone; the escape route follows a moment later.
escape_pela_rede_nova() { rota_de_escape | tem_linha "via $E2E_SRV2_IP6 dev $E2E_VETH_CASA2"; }
esperar 10 "a rota de escape seguir a casa" escape_pela_rede_nova

etapa "desconectar não deixa rota para o servidor"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
[ -z "$(rota_de_escape)" ] || falhar "sobrou rota para o servidor: $(rota_de_escape)"
ip link show wg-tg >/dev/null 2>&1 && falhar "wg-tg continua de pé"
bloqueio_presente && falhar "sobrou a tabela de bloqueio"

echo "e2e: servidor só IPv6 passou"
