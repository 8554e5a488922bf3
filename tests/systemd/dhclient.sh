#!/usr/bin/env bash
# The package beside ifupdown with ISC's DHCP client, under systemd as PID 1 (sistema.sh): the
# networking service brings home's uplink up by DHCP from the router side, and dhclient's hook
# script writes /etc/resolv.conf on every lease. While connected, each event several times, timed
# from the event to traffic and DNS through the tunnel again, with probes to the far side running
# throughout and nothing counted there in the clear:
#   a renewal that changes the resolver (the hook rewrites resolv.conf; the tunnel's must come
#   back); ifdown and ifup with another gateway in the new lease (on a mere renewal the hook
#   leaves routes alone, so a new gateway arrives with a new lease).
# After desconectar resolv.conf is the hook's newest, and after "apt-get remove" while connected
# ifupdown's state, dhclient's lease and resolv.conf are what they were.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/dhclient.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"
VEZES=3
# The hook rewrites resolv.conf on every lease, even an unchanged one. Renewals 15 s apart and
# ifup a few seconds after the last event, as an administrator's would be, stay under the
# daemon's guard against a program that fights back (it stops contesting the file for the rest
# of the connection after more than 5 rewrites in 30 s).
E2E_DHCP_RENOVACAO=15

obter_pacotes_do_sistema ifupdown isc-dhcp-client
na_caixa "$@"

ARQUIVO_DO_LEASE=/var/lib/dhcp/dhclient.$E2E_VETH_CASA.leases
# ifupdown's and dhclient's view: the interfaces it brought up, and the newest lease's values.
vista_do_ifupdown() {
  no_sistema ifquery --state
  no_sistema awk '/^lease \{/ { l = "" } /fixed-address|option (routers|domain-name-servers|subnet-mask)/ { l = l $0 "\n" }
    END { printf "%s", l }' "$ARQUIVO_DO_LEASE"
  no_sistema cat /etc/resolv.conf
}
resolv_do_dhclient() {
  [ "$(no_sistema cat /etc/resolv.conf)" = "nameserver $1" ]
}
lease_com_dns() { no_sistema grep -q "option domain-name-servers $1;" "$ARQUIVO_DO_LEASE"; }
resolv_do_tunel() { no_sistema grep -qx "nameserver $E2E_TUNEL_SRV_IP" /etc/resolv.conf; }
escape_pelo_gateway() { ip -4 route show "$E2E_SRV_IP/32" | tem_linha "via $dhcp_gw dev $E2E_VETH_CASA"; }

etapa "o systemd como PID 1 num namespace"
arrancar_sistema

etapa "o pacote, a rede e o roteador com DHCP"
preparar_pacote_e_rede
iniciar_internet
iniciar_roteador
servir_dhcp "$E2E_SRV_IP" "$E2E_GW1_IP"

etapa "o ifupdown sobe o enlace de casa pelo dhclient"
mapfile -t debs < <(grep . <<<"$E2E_GERENTE_DEBS" || true)
instalar_debs "o ifupdown e o dhclient" "${debs[@]}"
no_sistema sh -c "cat >/etc/network/interfaces" <<FIM
auto lo
iface lo inet loopback

auto $E2E_VETH_CASA
iface $E2E_VETH_CASA inet dhcp
iface $E2E_VETH_CASA inet6 static
	address $E2E_CASA_IP6/64
	gateway $E2E_SRV_IP6
FIM
no_sistema sh -c 'rm -f /etc/resolv.conf && : >/etc/resolv.conf'
entregar_enlace_ao_gerente
no_sistema systemctl start networking || falhar "o serviço networking não subiu"
esperar 30 "a rota do lease" rota_do_lease
esperar 10 "o resolv.conf do dhclient" resolv_do_dhclient "$E2E_SRV_IP"
esperar 10 "o IPv6 fixo do ifupdown" ipv6_de_casa

etapa "instalar o pacote e conectar"
modo_dns="resolv.conf direto"
instalar_e_conectar
iniciar_programa_de_fora
zerar_em_claro
iniciar_sonda

etapa "renovações do lease que trocam o resolvedor"
tempos=()
for ((i = 1; i <= VEZES; i++)); do
  novo=$E2E_DNS2_IP
  [ "$dhcp_dns" = "$E2E_DNS2_IP" ] && novo=$E2E_SRV_IP
  servir_dhcp "$novo" "$dhcp_gw"
  esperar $((E2E_DHCP_RENOVACAO * 2 + 10)) "a renovação $i no dhclient" lease_com_dns "$novo"
  t0=$(agora_ms)
  tempos+=("$(medir_volta "$t0" "renovação $i" resolv_do_tunel)")
  conferir_conectado "depois da renovação $i"
done
relatar dhclient "renovação com outro resolvedor" "${tempos[@]}"

etapa "ifdown e ifup com outro gateway no lease novo"
tempos=()
for ((i = 1; i <= VEZES; i++)); do
  novo=$E2E_GW2_IP
  [ "$dhcp_gw" = "$E2E_GW2_IP" ] && novo=$E2E_GW1_IP
  sleep 8
  no_sistema ifdown "$E2E_VETH_CASA" >>"$E2E_DIR/ifupdown.log" 2>&1 || falhar "ifdown $i: $(tail -n 5 "$E2E_DIR/ifupdown.log")"
  servir_dhcp "$dhcp_dns" "$novo"
  # Timed from the new lease's route, not from ifup: how long dhclient takes to get a lease is
  # its own business.
  no_sistema ifup "$E2E_VETH_CASA" >>"$E2E_DIR/ifupdown.log" 2>&1 &
  ifup=$!
  esperar 30 "ifup $i: a rota do lease novo" rota_do_lease
  t0=$(agora_ms)
  tempos+=("$(medir_volta "$t0" "ifup $i" escape_pelo_gateway)")
  wait "$ifup" || falhar "ifup $i: $(tail -n 5 "$E2E_DIR/ifupdown.log")"
  conferir_conectado "depois do ifup $i"
done
relatar dhclient "ifdown e ifup com outro gateway" "${tempos[@]}"

parar_sonda_e_conferir dhclient

etapa "desconectar: o resolv.conf é o mais novo do dhclient"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
no_sistema ip link show wg-tg >/dev/null 2>&1 && falhar "wg-tg continua de pé"
tabela_nossa && falhar "sobrou a tabela de bloqueio"
resolv_do_dhclient "$dhcp_dns" || falhar "o resolv.conf não é o do dhclient com $dhcp_dns: $(no_sistema cat /etc/resolv.conf)"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "depois de desconectar o lado de lá não vê $E2E_CASA_IP"

etapa "apt-get remove conectado: a vista do ifupdown e do dhclient fica como era"
remover_conectado "do ifupdown e do dhclient" vista_do_ifupdown

printf 'systemd: %s\n' "${E2E_FIGURAS[@]}"
conferir_programa_de_fora
echo "systemd: o pacote ao lado do ifupdown e do dhclient passou"
