#!/usr/bin/env bash
# Other programs on the machine while connected: a container engine's bridge with masquerading
# (IPv4 and IPv6) behind home, firewalls that flush the whole ruleset (`nft flush ruleset`, and
# `nft -f` of a distribution's file that begins with "flush ruleset"), one that flushes in a
# loop, and a router that drops the server's UDP for a while. The far side counts every packet
# from home that reaches it in the clear; none may, at any point. Measures the time from a flush
# to our table back, from a silent server to "com problema" and back, and the daemon's context
# switches while idle.
# Run as root: tests/e2e/vizinhos.sh   (E2E_OCIOSO=60 for the one-minute idle figures)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

status_json() { linha_unix '{"versao":1,"comando":"status"}' 2>/dev/null; }
servidor_no_status() { status_json | sed -n 's/.*"servidor":"\([^"]*\)".*/\1/p'; }
tabela_nossa() { nft list table inet tangerina 2>/dev/null; }

# ----- the container behind home: its own namespace on a bridge, masqueraded out, as container
# engines and libvirt set it up
E2E_NS_CT=tg-conteiner
E2E_PONTE=ponte-ct
E2E_PONTE_IP=172.30.0.1
E2E_CT_IP=172.30.0.2
E2E_PONTE_IP6=fd30::1
E2E_CT_IP6=fd30::2
no_conteiner() { ip netns exec "$E2E_NS_CT" "$@"; }
iniciar_conteiner() {
  ip netns add "$E2E_NS_CT"
  ip -n "$E2E_NS_CT" link set lo up
  ip link add "$E2E_PONTE" type bridge
  ip link add veth-ct type veth peer name eth0 netns "$E2E_NS_CT"
  ip link set veth-ct master "$E2E_PONTE"
  ip link set veth-ct up
  ip addr add "$E2E_PONTE_IP/24" dev "$E2E_PONTE"
  ip addr add "$E2E_PONTE_IP6/64" dev "$E2E_PONTE" nodad
  ip link set "$E2E_PONTE" up
  ip -n "$E2E_NS_CT" addr add "$E2E_CT_IP/24" dev eth0
  ip -n "$E2E_NS_CT" addr add "$E2E_CT_IP6/64" dev eth0 nodad
  ip -n "$E2E_NS_CT" link set eth0 up
  ip -n "$E2E_NS_CT" route add default via "$E2E_PONTE_IP"
  ip -n "$E2E_NS_CT" -6 route add default via "$E2E_PONTE_IP6"
  sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  masquerar_conteiner
}
# The engine's own tables, in the families it uses; put back as it does when it starts.
masquerar_conteiner() {
  nft -f - <<FIM
table ip conteiner-nat {
	chain saida { type nat hook postrouting priority srcnat; ip saddr 172.30.0.0/24 oifname != "$E2E_PONTE" masquerade; }
}
table ip6 conteiner-nat {
	chain saida { type nat hook postrouting priority srcnat; ip6 saddr fd30::/64 oifname != "$E2E_PONTE" masquerade; }
}
FIM
}
# origem_do_conteiner 4|6 [SEGUNDOS]: the source address the internet's echo sees for the
# container (empty: none).
origem_do_conteiner() {
  local alvo=$E2E_INTERNET_IP
  [ "$1" = 6 ] && alvo="[$E2E_INTERNET_IP6]"
  no_conteiner curl -s "-$1" --max-time "${2:-2}" "http://$alvo:$E2E_ECO_PORTA/" | tr -d '\n' || true
}
longe_do_conteiner() { no_conteiner curl -s --max-time "${1:-2}" "http://$E2E_LONGE_IP:$E2E_ECO_PORTA/" | tr -d '\n' || true; }

# Our table whole, as the daemon put it: the same listing as right after connecting.
esperar_tabela_inteira() { # esperar_tabela_inteira SEGUNDOS DESCRIÇÃO
  esperar "$1" "$2" bash -c "[ \"\$(nft list table inet tangerina 2>/dev/null)\" = \"\$(cat '$E2E_DIR/tabela.conectado')\" ]"
}

iniciar_tudo
iniciar_internet
preparar_casa
iniciar_conteiner
iniciar_daemon
iniciar_programa_de_fora
pid_daemon=$(pid_de tangerinad)
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"

etapa "antes de conectar o contêiner sai mascarado por casa"
[ "$(origem_do_conteiner 4)" = "$E2E_CASA_IP" ] || falhar "o contêiner não saiu por casa em IPv4: '$(origem_do_conteiner 4)'"
[ "$(origem_do_conteiner 6)" = "$E2E_CASA_IP6" ] || falhar "o contêiner não saiu por casa em IPv6: '$(origem_do_conteiner 6)'"

ocioso_s=${E2E_OCIOSO:-10}
etapa "desconectado, o daemon não acorda (${ocioso_s} s)"
trocas_desconectado=$(ocioso "$pid_daemon" "$ocioso_s")
[ "$trocas_desconectado" = 0 ] || falhar "desconectado, o daemon trocou de contexto $trocas_desconectado vezes em ${ocioso_s} s"

etapa "entrar e conectar"
entrar_e_conectar
servidor=$(servidor_no_status)
[ -n "$servidor" ] || falhar "conectado sem nome de servidor no status"
tabela_nossa >"$E2E_DIR/tabela.conectado"

etapa "conectado e parado: só o olhar dos contadores a cada 5 s (${ocioso_s} s)"
# The new interface's own start-up (IPv6 router solicitations) is sending, which the silence
# check looks into; it is over within a few seconds.
sleep 8
trocas_conectado=$(ocioso "$pid_daemon" "$ocioso_s")
# Each look is one wake-up of the watch and a context switch or two around it.
[ "$trocas_conectado" -le $((ocioso_s * 12 / 60 * 3 + 3)) ] ||
  falhar "conectado e parado, o daemon trocou de contexto $trocas_conectado vezes em ${ocioso_s} s"
# The tunnel's persistent keepalives go unanswered, and an idle connection is no silent server.
[ "$(situacao)" = conectado ] || falhar "conectado e parado, a situação virou '$(situacao)'"

etapa "o contêiner, conectado: só pelo túnel"
zerar_vistos
for ((i = 0; i < 5; i++)); do
  vista=$(origem_do_conteiner 4 1)
  [ "$vista" = "$ip_tunel" ] || falhar "o contêiner não saiu pelo túnel em IPv4 (a internet viu '$vista')"
  # The tunnel carries no IPv6 here: refused at once, never sent by home's link.
  vista=$(origem_do_conteiner 6 1)
  [ -z "$vista" ] || falhar "o contêiner saiu em IPv6 com o túnel de pé (a internet viu '$vista')"
  no_conteiner bash -c "(echo sonda >/dev/udp/$E2E_INTERNET_IP6/9) 2>/dev/null || true"
done
[ "$(longe_do_conteiner)" = "$ip_tunel" ] || falhar "o contêiner não chegou ao lado de lá pelo túnel"
nada_visto || falhar "com o túnel de pé o lado de lá viu o contêiner em claro: $(vistos_em_claro)"

etapa "o processo do túnel morre: o contêiner também não sai em claro"
zerar_vistos
matar_wireguard_da_casa || falhar "não achei o wireguard-go do wg-tg"
fim=$((SECONDS + 30))
viu_problema=
until [ "$(situacao)" = conectado ] && [ -n "$viu_problema" ]; do
  [ "$(situacao)" = "com problema" ] && viu_problema=1
  vista=$(origem_do_conteiner 4 0.3)
  [ -z "$vista" ] || [ "$vista" = "$ip_tunel" ] || falhar "com o túnel morto a internet viu o contêiner como $vista"
  no_conteiner bash -c "(echo sonda >/dev/udp/$E2E_INTERNET_IP/9) 2>/dev/null || true"
  [ "$SECONDS" -lt "$fim" ] || falhar "30 s depois de o túnel morrer a situação é '$(situacao)'"
done
nada_visto || falhar "com o túnel morto o lado de lá viu o contêiner em claro: $(vistos_em_claro)"
esperar 20 "o contêiner pelo túnel de novo" bash -c "[ \"\$(ip netns exec $E2E_NS_CT curl -s --max-time 1 http://$E2E_INTERNET_IP:$E2E_ECO_PORTA/)\" = '$ip_tunel' ]"
tabela_nossa >"$E2E_DIR/tabela.conectado"

etapa "nft flush ruleset, dez vezes: a tabela volta inteira, e nada sai em claro"
# The kernel's own account of each transaction, stamped as it arrives: from the flush's commit
# to the daemon's, without the start-up time of the nft processes that make and check them.
iniciar_processo monitor-nft "" perl -MTime::HiRes=time -e \
  'open(my $m, "-|", qw(setpriv --pdeathsig KILL -- nft monitor)) or die; $| = 1; printf "%.3f %s", time, $_ while <$m>;'

sleep 0.5
tempos_externos=()
for ((rodada = 1; rodada <= 10; rodada++)); do
  inicio=$(agora_ms)
  nft flush ruleset
  until bloqueio_presente; do
    [ $(($(agora_ms) - inicio)) -lt 2000 ] || falhar "rodada $rodada: a tabela não voltou em 2 s"
  done
  tempos_externos+=($(($(agora_ms) - inicio)))
  esperar_tabela_inteira 2 "rodada $rodada: a tabela inteira"
  sleep 0.3
done
parar_processo monitor-nft
# "# new generation N by process P (nft)" for each flush, then the daemon's.
mapfile -t tempos < <(awk '/# new generation .* \(nft\)$/ { t = $1 } /# new generation .* \(tangerinad\)$/ && t { printf "%d\n", ($1 - t) * 1000 + 0.5; t = 0 }' \
  "$E2E_DIR/monitor-nft.log")
[ "${#tempos[@]}" = 10 ] || falhar "o monitor do nftables não mostrou dez flushes seguidos da tabela de volta: $(grep -c generation "$E2E_DIR/monitor-nft.log") gerações"
zerar_vistos
sondar_internet
nada_visto || falhar "depois dos flushes o lado de lá viu casa em claro: $(vistos_em_claro)"
[ "$(origem_vista)" = "$ip_tunel" ] || falhar "depois dos flushes o tráfego não passa pelo túnel"
[ "$(linhas_no_log 'pus a tabela inteira de volta')" -ge 10 ] || falhar "o log não conta cada vez que a tabela voltou"
grep -q 'a tabela foi apagada por "nft"' "$E2E_DIR/tangerinad.log" || falhar "o log não diz o que houve nem quem fez"
[ "$(situacao)" = conectado ] || falhar "depois dos flushes a situação é '$(situacao)'"
# Our own transactions come back as notifications too, and must not count against the limit.
[ "$(linhas_no_log 'espero antes de pô-lo de volta')" = 0 ] || falhar "dez flushes espaçados bastaram para o limite"

# The daemon puts the table back at most ten times in ten seconds; the next steps start with
# that window empty.
sleep 10

etapa "nft -f de um arquivo de distribuição que começa com flush ruleset"
cat >"$E2E_DIR/nftables.conf" <<'FIM'
#!/usr/sbin/nft -f

flush ruleset

table inet filter {
	chain input {
		type filter hook input priority filter;
		ct state established,related accept
		iifname "lo" accept
		tcp dport 22 accept
	}
	chain forward {
		type filter hook forward priority filter;
	}
	chain output {
		type filter hook output priority filter;
	}
}
FIM
nft -f "$E2E_DIR/nftables.conf"
esperar_tabela_inteira 2 "a tabela inteira depois do nft -f"
grep -x 'table inet filter' <<<"$(nft list tables inet)" >/dev/null || falhar "o firewall do usuário não ficou ao lado do nosso: $(nft list tables)"
zerar_vistos
sondar_internet
nada_visto || falhar "depois do nft -f o lado de lá viu casa em claro: $(vistos_em_claro)"
[ "$(origem_vista)" = "$ip_tunel" ] || falhar "depois do nft -f o tráfego não passa pelo túnel"

etapa "regras acrescentadas e uma cadeia apagada na nossa tabela: trocada inteira"
nft add rule inet tangerina saida accept
esperar_tabela_inteira 2 "a tabela inteira depois de uma regra a mais"
nft delete chain inet tangerina reencaminhar
esperar_tabela_inteira 2 "a tabela inteira depois de perder a cadeia de reencaminhamento"

etapa "um programa que apaga a tabela sem parar: o daemon espera, as rotas e o DNS ficam"
rotas_antes=$(ip route show dev wg-tg)
antes=$(trocas_de_contexto "$pid_daemon")
fim=$((SECONDS + 4))
while [ "$SECONDS" -lt "$fim" ]; do nft flush ruleset; sleep 0.02; done
trocas_na_briga=$(($(trocas_de_contexto "$pid_daemon") - antes))
[ "$(linhas_no_log 'espero antes de pô-lo de volta')" -ge 1 ] || falhar "o log não diz que o daemon parou de disputar a tabela"
[ "$(ip route show dev wg-tg)" = "$rotas_antes" ] || falhar "as rotas do túnel mudaram durante a briga"
grep -q "^nameserver $E2E_TUNEL_SRV_IP\$" /etc/resolv.conf || falhar "o DNS do túnel saiu durante a briga"
inicio=$(agora_ms)
esperar_tabela_inteira 20 "a tabela de volta depois da briga"
registrar "a tabela voltou $(($(agora_ms) - inicio)) ms depois de a briga acabar"
[ "$(situacao)" = conectado ] || falhar "depois da briga a situação é '$(situacao)'"

# Traffic into the tunnel all along, as a user's programs keep sending, while the server's
# WireGuard UDP is dropped both ways, as a router on the path would: nothing reaches the server,
# nothing comes back. Undone by `no_servidor nft delete table inet corte`.
calar_servidor() {
  iniciar_processo envio-tunel "" bash -c "while :; do (echo sonda >/dev/udp/$E2E_LONGE_IP/9) 2>/dev/null; sleep 0.2; done"
  no_servidor nft -f - <<FIM
table inet corte {
	chain entrada { type filter hook prerouting priority raw; udp dport $E2E_WG_PORTA drop; }
	chain saida { type filter hook output priority raw; udp sport $E2E_WG_PORTA drop; }
}
FIM
}

etapa "o roteador descarta o UDP do servidor por 30 s: com problema, nada em claro, conectado de novo"
zerar_vistos
calar_servidor
inicio=$(agora_ms)
until [ "$(situacao)" = "com problema" ]; do
  [ $(($(agora_ms) - inicio)) -lt 29000 ] || falhar "o servidor calado há 29 s e a situação é '$(situacao)'"
  sleep 0.1
done
ate_problema=$(($(agora_ms) - inicio))
[ "$(servidor_no_status)" = "$servidor" ] || falhar "com problema o status perdeu o servidor: '$(servidor_no_status)'"
esperar_tabela_inteira 1 "a tabela com o servidor calado"
[ "$(ip route show dev wg-tg)" = "$rotas_antes" ] || falhar "as rotas do túnel mudaram com o servidor calado"
grep -q "^nameserver $E2E_TUNEL_SRV_IP\$" /etc/resolv.conf || falhar "o DNS do túnel saiu com o servidor calado"
sondar_internet
vista=$(origem_do_conteiner 4 1)
[ -z "$vista" ] || falhar "com o servidor calado a internet viu o contêiner como $vista"
while [ $(($(agora_ms) - inicio)) -lt 30000 ]; do sleep 0.1; done
no_servidor nft delete table inet corte
volta=$(agora_ms)
until [ "$(situacao)" = conectado ]; do
  [ $(($(agora_ms) - volta)) -lt 30000 ] || falhar "30 s depois de o servidor voltar a situação é '$(situacao)'"
  sleep 0.1
done
ate_conectado=$(($(agora_ms) - volta))
parar_processo envio-tunel
nada_visto || falhar "com o servidor calado o lado de lá viu casa em claro: $(vistos_em_claro)"
[ "$(linhas_no_log 'o servidor parou de responder')" = 1 ] || falhar "o log não diz uma vez que o servidor calou"
[ "$(linhas_no_log 'o servidor voltou a responder')" = 1 ] || falhar "o log não diz uma vez que o servidor voltou"
[ "$(servidor_no_status)" = "$servidor" ] || falhar "de volta a conectado sem o servidor: '$(servidor_no_status)'"

etapa "conectar de novo com o servidor calado: a conexão que ficou sai antes, sem nada em claro"
zerar_vistos
calar_servidor
esperar 30 "com problema de novo" bash -c "[ \"\$('$E2E_BUILD/ferramentas/linha-unix/linha-unix' '$E2E_SOCKET' '{\"versao\":1,\"comando\":\"status\"}' 2>/dev/null | sed -n 's/.*\"situacao\":\"\([^\"]*\)\".*/\1/p')\" = 'com problema' ]"
saida=$(tangerina conectar 2>&1) || falhar "conectar com o servidor calado: $saida"
[ "$(situacao)" = conectado ] || falhar "conectar com o servidor calado deixou a situação '$(situacao)'"
[ "$(ip -br link | awk '$1 == "wg-tg"' | wc -l)" = 1 ] || falhar "mais de um wg-tg"
esperar_tabela_inteira 2 "a tabela depois de conectar de novo"
no_servidor nft delete table inet corte
esperar_origem "$ip_tunel" 20 || falhar "depois de conectar de novo o lado de lá não viu $ip_tunel"
parar_processo envio-tunel
sondar_internet
nada_visto || falhar "conectando de novo com o servidor calado o lado de lá viu casa em claro: $(vistos_em_claro)"

etapa "desconectar: a tabela sai, e o reencaminhamento é o de antes"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
bloqueio_presente && falhar "a tabela ficou depois de desconectar"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "desconectar não devolveu /etc/resolv.conf"
# The engine's tables went with the flushes above, as they would on a real machine; it puts
# them back when it starts again.
masquerar_conteiner
[ "$(origem_do_conteiner 4)" = "$E2E_CASA_IP" ] || falhar "depois de desconectar o contêiner não sai por casa em IPv4"
[ "$(origem_do_conteiner 6)" = "$E2E_CASA_IP6" ] || falhar "depois de desconectar o contêiner não sai por casa em IPv6"

sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
registrar "MEDIDAS: do flush à tabela de volta (transações no kernel), mediana $(mediana "${tempos[@]}") ms" \
  "(todas: ${tempos[*]}); visto de fora, do nft flush ruleset à tabela listada, mediana $(mediana "${tempos_externos[@]}") ms;" \
  "servidor calado -> com problema $ate_problema ms; servidor de volta -> conectado $ate_conectado ms;" \
  "trocas de contexto do daemon em ${ocioso_s} s parado: desconectado $trocas_desconectado, conectado $trocas_conectado;" \
  "durante 4 s de flush sem parar: $trocas_na_briga"
conferir_programa_de_fora
echo "e2e: vizinhos passou (flush -> tabela $(mediana "${tempos[@]}") ms)"
