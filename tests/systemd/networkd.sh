#!/usr/bin/env bash
# The package beside systemd-networkd and systemd-resolved, both real services under systemd as
# PID 1 (sistema.sh), with networkd taking home's uplink by DHCP from the router side. While
# connected, each event several times, timed from the event to traffic and DNS through the tunnel
# again, with probes to the far side running throughout and nothing counted there in the clear:
#   a renewal whose resolver changed; the carrier gone and back with another gateway in the
#   lease; networkd restarted.
# After desconectar the link's DNS is the one networkd set last, and after "apt-get remove"
# while connected networkd's view of the network is what it was before connecting.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/networkd.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"
VEZES=3

obter_pacotes_do_sistema
na_caixa "$@"

# networkd's own view: its links and their states, and what it holds for the uplink.
vista_do_networkd() {
  no_sistema networkctl list --no-legend --no-pager
  no_sistema networkctl status --no-pager -n 0 "$E2E_VETH_CASA" |
    grep -E '^ *(State|Address|Gateway|DNS|Online state):'
  no_sistema resolvectl dns "$E2E_VETH_CASA"
}
dns_do_enlace() { no_sistema resolvectl dns "$E2E_VETH_CASA" | tem_linha -E ": $1\$"; }
wg_sem_networkd() {
  [ "$(no_sistema networkctl list --no-legend --no-pager wg-tg | awk '{ print $5 }')" = unmanaged ] ||
    falhar "$1: o networkd tomou o wg-tg: $(no_sistema networkctl list --no-legend --no-pager wg-tg)"
}
sem_portadora() { no_sistema networkctl list --no-legend --no-pager "$E2E_VETH_CASA" | tem_linha no-carrier; }
enlace_configurado() {
  rota_do_lease && no_sistema networkctl list --no-legend --no-pager "$E2E_VETH_CASA" | tem_linha configured
}

etapa "o systemd como PID 1 num namespace"
arrancar_sistema
command -v /lib/systemd/systemd-networkd >/dev/null || pular "não há systemd-networkd nesta máquina"

etapa "o pacote, a rede e o roteador com DHCP"
preparar_pacote_e_rede
iniciar_internet
iniciar_roteador
servir_dhcp "$E2E_SRV_IP" "$E2E_GW1_IP"

etapa "systemd-resolved e systemd-networkd tomam o enlace de casa"
instalar_deb "$E2E_RESOLVED_DEB" "o systemd-resolved"
no_sistema systemctl start systemd-resolved
no_sistema sh -c "cat >/etc/systemd/network/50-casa.network" <<FIM
[Match]
Name=$E2E_VETH_CASA

[Network]
DHCP=ipv4
LinkLocalAddressing=no
IPv6AcceptRA=no
Address=$E2E_CASA_IP6/64
Gateway=$E2E_SRV_IP6
FIM
entregar_enlace_ao_gerente
no_sistema systemctl start systemd-networkd
iniciar_no_sistema diario-networkd journalctl -f -n all -o short-monotonic -u systemd-networkd
esperar 30 "o networkd configurar o enlace pelo DHCP" enlace_configurado
esperar 10 "o DNS do lease no systemd-resolved" dns_do_enlace "$E2E_SRV_IP"
esperar 10 "o IPv6 fixo do networkd" ipv6_de_casa

etapa "instalar o pacote e conectar"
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
  t0=$(agora_ms)
  no_sistema networkctl renew "$E2E_VETH_CASA"
  tempos+=("$(medir_volta "$t0" "renovação $i" dns_do_enlace "$novo")")
  conferir_conectado "depois da renovação $i"
done
relatar networkd "renovação com outro resolvedor" "${tempos[@]}"

etapa "o enlace cai e volta com outro gateway"
tempos=()
for ((i = 1; i <= VEZES; i++)); do
  novo=$E2E_GW2_IP
  [ "$dhcp_gw" = "$E2E_GW2_IP" ] && novo=$E2E_GW1_IP
  no_servidor ip link set "$E2E_VETH_SRV" down
  esperar 10 "o networkd ver o enlace sem portadora" sem_portadora
  servir_dhcp "$dhcp_dns" "$novo"
  t0=$(agora_ms)
  no_servidor ip link set "$E2E_VETH_SRV" up
  tempos+=("$(medir_volta "$t0" "portadora de volta $i" rota_do_lease)")
  conferir_conectado "depois da portadora $i"
  ip -4 route show "$E2E_SRV_IP/32" | tem_linha "via $novo dev $E2E_VETH_CASA" ||
    falhar "portadora $i: a rota para o servidor não passa pelo gateway novo: $(ip -4 route show "$E2E_SRV_IP/32")"
done
relatar networkd "portadora de volta com outro gateway" "${tempos[@]}"

etapa "systemctl restart systemd-networkd"
tempos=()
for ((i = 1; i <= VEZES; i++)); do
  t0=$(agora_ms)
  no_sistema systemctl restart systemd-networkd
  tempos+=("$(medir_volta "$t0" "restart $i" enlace_configurado)")
  conferir_conectado "depois do restart $i"
  wg_sem_networkd "depois do restart $i"
done
relatar networkd "networkd reiniciado" "${tempos[@]}"

parar_sonda_e_conferir networkd

etapa "desconectar: o DNS do enlace é o que o networkd pôs"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
no_sistema ip link show wg-tg >/dev/null 2>&1 && falhar "wg-tg continua de pé"
tabela_nossa && falhar "sobrou a tabela de bloqueio"
dns_do_enlace "$dhcp_dns" || falhar "o DNS do enlace não é o do lease: $(no_sistema resolvectl dns "$E2E_VETH_CASA")"
contem "$(no_sistema resolvectl dns)" "^Global:" "o systemd-resolved"
no_sistema resolvectl dns | tem_linha wg-tg && falhar "o systemd-resolved ainda tem DNS do wg-tg"
contem "$(no_sistema readlink /etc/resolv.conf)" "stub-resolv.conf" "resolv.conf do systemd-resolved"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "depois de desconectar o lado de lá não vê $E2E_CASA_IP"

etapa "apt-get remove conectado: a vista do networkd fica como era"
remover_conectado "do networkd" vista_do_networkd

printf 'systemd: %s\n' "${E2E_FIGURAS[@]}"
conferir_programa_de_fora
echo "systemd: o pacote ao lado do systemd-networkd passou"
