#!/usr/bin/env bash
# The daemon frozen (SIGSTOP) while home moves to another network and a burst of route changes
# overflows its netlink socket, then thawed, many times in a row. While it cannot react, the
# escape route to the server is gone with the old network and the half routes would take the
# tunnel's own packets into the tunnel: nothing may go round such a loop, nothing may leave in
# the clear, and after the thaw traffic and DNS must cross the tunnel again, through the new
# network, within 20 s. Each round checks that the daemon's netlink socket really dropped
# messages (the kernel counts them), that both ends of the tunnel still have each other's real
# address as endpoint, and what went through the tunnel meanwhile. At the end, home's WireGuard
# is made to follow the server to an address inside the tunnel (a loop no rule about the
# server's address can stop), and the next change of routes must put the endpoint back.
# Most rounds are frozen for a few seconds, which is enough for the overflow and the move. Every
# fifth one, from the first, stays frozen long enough for the userspace WireGuard to start a new
# handshake with the escape route missing (some 15 s of sending without an answer): that is when
# the tunnel's own packets went into the tunnel, before the firewall refused them there.
# Run as root: tests/e2e/congelado.sh
#   E2E_RODADAS rounds (20); E2E_CONGELADO and E2E_CONGELADO_LONGO seconds frozen (3 and 22);
#   E2E_TROCAS_DE_ROTA routes added and removed while frozen (300, so twice as many messages)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

rodadas=${E2E_RODADAS:-20}
congelado_curto=${E2E_CONGELADO:-3}
congelado_longo=${E2E_CONGELADO_LONGO:-22}
trocas_de_rota=${E2E_TROCAS_DE_ROTA:-300}
# Far more than the probes of one round move, far less than a loop moves in a second.
bytes_por_rodada=$((20 * 1024 * 1024))

# Messages the kernel dropped for the daemon's rtnetlink sockets (/proc/net/netlink: protocol 0,
# with multicast groups, one of the daemon's descriptors).
quedas_do_daemon() {
  local inodes
  inodes=$(find "/proc/$pid_daemon/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, l, "\n"); for (i = 1; i <= n; i++) nosso[l[i]] = 1 }
    NR > 1 && $2 == 0 && $4 != "00000000" && ($10 in nosso) { s += $9 } END { print s + 0 }' /proc/net/netlink
}
# Bytes received plus sent by the first peer of a WireGuard interface, as `wg show` counts them.
bytes_do_par() { "$@" | awk 'NR == 1 { print $2 + $3 }'; }
bytes_de_casa() { bytes_do_par wg show wg-tg transfer; }
bytes_do_servidor() { bytes_do_par no_servidor wg show "$E2E_WG_SRV" transfer; }
# The peer's endpoint as each end has it now.
endpoint_em_casa() { wg show wg-tg endpoints | awk 'NR == 1 { print $2 }'; }
endpoint_no_servidor() { no_servidor wg show "$E2E_WG_SRV" endpoints | awk 'NR == 1 { print $2 }'; }

# ip -batch lines that add (or delete) N host routes through a gateway: a network manager's or
# a routing daemon's churn, in an address block that nothing here uses.
rotas_de_passagem() { # rotas_de_passagem add|del N GATEWAY DEV
  local i
  for ((i = 0; i < $2; i++)); do
    printf 'route %s 198.18.%d.%d/32 via %s dev %s\n' "$1" $((i / 250)) $((i % 250 + 1)) "$3" "$4"
  done
}

iniciar_tudo
iniciar_segundo_enlace
iniciar_internet
# What arrives in the clear over the second link counts as a leak too.
no_servidor nft add rule inet vazamentos chegada iifname "$E2E_VETH_SRV2" ip daddr "$E2E_INTERNET_IP" counter name internet4
no_servidor nft add rule inet vazamentos chegada iifname "$E2E_VETH_SRV2" ip6 daddr "$E2E_INTERNET_IP6" counter name internet6
no_servidor nft add rule inet vazamentos chegada iifname "$E2E_VETH_SRV2" ip daddr "$E2E_SRV_IP" \
  meta l4proto '{ tcp, udp }' th dport '{ 53, 853 }' counter name dns_de_casa
preparar_casa
iniciar_daemon
iniciar_programa_de_fora
pid_daemon=$(pid_de tangerinad)

etapa "entrar e conectar"
entrar_e_conectar
endpoint_servidor="$E2E_SRV_IP:$E2E_WG_PORTA"
[ "$(endpoint_em_casa)" = "$endpoint_servidor" ] || falhar "conectado, o endpoint em casa é '$(endpoint_em_casa)'"

etapa "$rodadas rodadas: o daemon congelado ${congelado_curto} s (${congelado_longo} s uma em cinco) enquanto a casa muda de rede e $((2 * trocas_de_rota)) mudanças de rota passam"
tempos=()
quedas=()
for ((rodada = 1; rodada <= rodadas; rodada++)); do
  if ((rodada % 2 == 1)); then
    de=$E2E_VETH_CASA para=$E2E_VETH_CASA2 gw=$E2E_SRV2_IP ip_de=$E2E_CASA_IP
    endereco_de_casa=$E2E_CASA2_IP
  else
    de=$E2E_VETH_CASA2 para=$E2E_VETH_CASA gw=$E2E_SRV_IP ip_de=$E2E_CASA2_IP
    endereco_de_casa=$E2E_CASA_IP
  fi
  congelado_s=$congelado_curto
  ((rodada % 5 == 1)) && congelado_s=$congelado_longo
  zerar_vistos
  quedas_antes=$(quedas_do_daemon)
  bytes_casa_antes=$(bytes_de_casa)
  bytes_servidor_antes=$(bytes_do_servidor)

  kill -STOP "$pid_daemon"
  congelou=$(agora_ms)
  ip addr flush dev "$de"
  ip link set "$de" down
  ip route add default via "$gw" dev "$para"
  { rotas_de_passagem add "$trocas_de_rota" "$gw" "$para" && rotas_de_passagem del "$trocas_de_rota" "$gw" "$para"; } |
    ip -batch -
  # Programs keep using the network meanwhile: into the tunnel, and around it.
  while [ $(($(agora_ms) - congelou)) -lt $((congelado_s * 1000)) ]; do
    vista=$(origem_vista 0.3)
    [ -z "$vista" ] || [ "$vista" = "$ip_tunel" ] || falhar "rodada $rodada, congelado: o lado de lá viu $vista"
    sondar_internet
  done
  kill -CONT "$pid_daemon"
  inicio=$(agora_ms)

  # Back means the tunnel carries traffic and the escape route is on the new link: towards a
  # link whose network holds the server, the tunnel works before the route has moved.
  until [ "$(origem_vista 0.2)" = "$ip_tunel" ] && tem_linha "via $gw dev $para" <<<"$(ip route show "$E2E_SRV_IP/32")"; do
    [ $(($(agora_ms) - inicio)) -lt 20000 ] ||
      falhar "rodada $rodada: 20 s depois do degelo o lado de lá não viu $ip_tunel (viu '$(origem_vista)'; rota: '$(ip route show "$E2E_SRV_IP/32")'; endpoints: casa '$(endpoint_em_casa)', servidor '$(endpoint_no_servidor)')"
  done
  esperar_nome "rodada $rodada, em $para"
  tempo=$(($(agora_ms) - inicio))
  [ "$tempo" -le 20000 ] || falhar "rodada $rodada: tráfego e DNS de volta só $tempo ms depois do degelo"
  tempos+=("$tempo")

  quedas+=($(($(quedas_do_daemon) - quedas_antes)))
  [ "${quedas[-1]}" -gt 0 ] || falhar "rodada $rodada: o socket de netlink do daemon não transbordou; congele mais tempo ou mude mais rotas"
  rota=$(ip route show "$E2E_SRV_IP/32")
  tem_linha "via $gw dev $para" <<<"$rota" || falhar "rodada $rodada: a rota de escape não foi para $para: '$rota'"
  # No loop: each end knows the other by its real address, and the tunnel carried what the
  # probes sent, not a flood.
  [ "$(endpoint_em_casa)" = "$endpoint_servidor" ] || falhar "rodada $rodada: o endpoint em casa virou '$(endpoint_em_casa)'"
  endpoint=$(endpoint_no_servidor)
  [ "${endpoint%:*}" = "$endereco_de_casa" ] ||
    falhar "rodada $rodada: o servidor tem casa em '$endpoint', não em $endereco_de_casa (um endereço do túnel é um laço)"
  bytes_casa=$(($(bytes_de_casa) - bytes_casa_antes))
  bytes_servidor=$(($(bytes_do_servidor) - bytes_servidor_antes))
  [ "$bytes_casa" -lt "$bytes_por_rodada" ] && [ "$bytes_servidor" -lt "$bytes_por_rodada" ] ||
    falhar "rodada $rodada: o túnel levou $bytes_casa bytes em casa e $bytes_servidor no servidor: um laço"
  sondar_internet
  nada_visto || falhar "rodada $rodada: o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
  [ "$(situacao)" = conectado ] || falhar "rodada $rodada: a situação é '$(situacao)'"
  registrar "rodada $rodada: congelado ${congelado_s} s, de volta $tempo ms depois do degelo, ${quedas[-1]} mensagens perdidas, $bytes_casa bytes pelo túnel"

  # The network left comes back, without a default route, for the next round to move to.
  ip link set "$de" up
  ip addr add "$ip_de/24" dev "$de"
done

etapa "o WireGuard de casa passa a mandar para dentro do túnel: a próxima mudança de rede desfaz o laço"
# As after the server's packets came back through the tunnel: WireGuard follows them to an
# address inside it, and every packet for the server goes round the tunnel from then on.
chave_do_servidor=$(wg show wg-tg peers | head -n 1)
wg set wg-tg peer "$chave_do_servidor" endpoint "$E2E_TUNEL_SRV_IP:$E2E_WG_PORTA"
[ "$(endpoint_em_casa)" = "$E2E_TUNEL_SRV_IP:$E2E_WG_PORTA" ] || falhar "o endpoint de casa não foi para dentro do túnel"
ip route add 198.18.0.1/32 via "$gw" dev "$para"
inicio=$(agora_ms)
esperar 5 "o endpoint de casa de volta ao servidor" bash -c "[ \"\$(wg show wg-tg endpoints | awk 'NR == 1 { print \$2 }')\" = '$endpoint_servidor' ]"
registrar "o endpoint voltou $(($(agora_ms) - inicio)) ms depois da mudança de rota"
ip route del 198.18.0.1/32
esperar_origem "$ip_tunel" 20 || falhar "depois do laço desfeito o lado de lá não viu $ip_tunel"
[ "$(linhas_no_log 'um laço pelo próprio túnel')" = 1 ] || falhar "o log não diz uma vez que o laço foi desfeito"

etapa "desconectar não deixa rota para o servidor"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
[ -z "$(ip route show "$E2E_SRV_IP/32")" ] || falhar "sobrou rota para o servidor: $(ip route show "$E2E_SRV_IP/32")"
bloqueio_presente && falhar "sobrou a tabela de bloqueio"

sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
registrar "MEDIDAS: do degelo ao tráfego e DNS pelo túnel, mediana $(mediana "${tempos[@]}") ms (todas: ${tempos[*]});" \
  "mensagens de netlink perdidas por rodada: ${quedas[*]}"
conferir_programa_de_fora
echo "e2e: congelado passou ($rodadas rodadas, mediana $(mediana "${tempos[@]}") ms)"
