#!/usr/bin/env bash
# Programs run outside the tunnel with tangerina-fora. The sandbox sees a cgroup2 subtree of its
# own at /sys/fs/cgroup (where nft resolves cgroup paths), and the daemon makes the exclusion's
# cgroup there itself, as it does wherever no systemd manages the hierarchy. Connected: an
# excluded curl reaches the internet with home's own address (IPv4 and IPv6) while a plain one
# shows the tunnel's, a grandchild is excluded too, the system resolver's DNS still goes through
# the tunnel, and nothing else leaks; the exclusion survives a flush of the ruleset and a move of
# home to another network, and follows home's IPv6 default route when only that one moves.
# Disconnected the command simply runs; blocked (BloqueioSempre=sim) it keeps its network while
# nothing else has.
# Run as root: tests/e2e/fora.sh   (E2E_BUILD names the build directory)
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

CGROUP_DA_EXCLUSAO=/sys/fs/cgroup/tangerina.slice/tangerina-fora.slice

for programa in tangerina/tangerina tangerinad/tangerinad tangerina-fora/tangerina-fora; do
  [ -x "$E2E_BUILD/cmd/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa"
done

[ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || falhar "a caixa não tem cgroup2 em /sys/fs/cgroup"

iniciar_tudo
iniciar_internet
iniciar_segundo_enlace
preparar_casa

etapa "sem o serviço: o comando não roda"
status=0
saida=$(fora touch "$E2E_DIR/nao-devia" 2>&1) || status=$?
[ "$status" = 1 ] || falhar "sem o serviço a saída devia ser 1, foi $status: $saida"
grep -q "não está rodando" <<<"$saida" || falhar "sem o serviço: mensagem inesperada: $saida"
[ ! -e "$E2E_DIR/nao-devia" ] || falhar "sem o serviço o comando rodou assim mesmo"

iniciar_daemon
[ -d "$CGROUP_DA_EXCLUSAO" ] || falhar "o daemon não criou $CGROUP_DA_EXCLUSAO"

etapa "ajuda, comando inexistente, não executável e a saída do próprio comando"
fora --ajuda | grep -q "^Uso: tangerina-fora COMANDO" || falhar "--ajuda sem o uso"
status=0; fora comando-que-nao-existe 2>/dev/null || status=$?
[ "$status" = 127 ] || falhar "comando inexistente: saída $status em vez de 127"
printf 'echo não devia rodar\n' >"$E2E_DIR/nao-executavel"
chmod 644 "$E2E_DIR/nao-executavel"
status=0; fora "$E2E_DIR/nao-executavel" 2>/dev/null || status=$?
[ "$status" = 126 ] || falhar "arquivo não executável: saída $status em vez de 126"
status=0; fora sh -c 'exit 42' || status=$?
[ "$status" = 42 ] || falhar "a saída do comando devia passar: $status em vez de 42"
# Someone outside the group reaches no socket, and nothing runs.
useradd -M -s /bin/sh intruso
status=0
saida=$(setpriv --reuid intruso --regid intruso --init-groups -- "$E2E_FORA" touch "$E2E_DIR/nao-devia" 2>&1) || status=$?
[ "$status" = 1 ] && grep -q 'grupo "tangerina"' <<<"$saida" || falhar "fora do grupo: saída $status: $saida"
[ ! -e "$E2E_DIR/nao-devia" ] || falhar "fora do grupo o comando rodou assim mesmo"

etapa "desligado: o comando simplesmente roda, e continua fora quando a conexão sobe"
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "desligado, o lado de lá não viu $E2E_CASA_IP"
fora sh -c "echo \$\$ >'$E2E_CASA_USUARIO/pid-de-antes'; exec sleep 600" &
esperar 5 "o processo de antes começar" test -s "$E2E_CASA_USUARIO/pid-de-antes"
pid_de_antes=$(cat "$E2E_CASA_USUARIO/pid-de-antes")
grep -q tangerina-fora.slice "/proc/$pid_de_antes/cgroup" || falhar "o processo de antes não está no cgroup"

etapa "conectado: fora sai pela casa, o resto pelo túnel"
foto_antes=$(foto_da_rede)
entrar_e_conectar
[ "$(origem_na_internet 4)" = "$ip_tunel" ] || falhar "conectado, o curl comum não saiu pelo túnel: '$(origem_na_internet 4)'"
visto=$(origem_de_fora 4)
[ "$visto" = "$E2E_CASA_IP" ] || falhar "o curl de fora devia aparecer como $E2E_CASA_IP, apareceu '$visto' ($(ip rule; ip route show table all | grep -v local))"
visto=$(origem_de_fora 6)
[ "$visto" = "$E2E_CASA_IP6" ] || falhar "o curl de fora por IPv6 devia aparecer como $E2E_CASA_IP6, apareceu '$visto'"
[ -z "$(origem_na_internet 6 1)" ] || falhar "conectado, o IPv6 comum saiu"
# A grandchild, started through two shells, is outside as well.
visto=$(fora sh -c "sh -c 'grep -q tangerina-fora.slice /proc/self/cgroup && curl -s --max-time 2 http://$E2E_INTERNET_IP:$E2E_ECO_PORTA/'" | tr -d '\n' || true)
[ "$visto" = "$E2E_CASA_IP" ] || falhar "o neto do programa de fora apareceu como '$visto'"
# The process placed before connecting is outside too (its cgroup, not its start, decides).
grep -q tangerina-fora.slice "/proc/$pid_de_antes/cgroup" || falhar "o processo de antes saiu do cgroup"

etapa "conectado: DNS do sistema pelo túnel, e nenhum vazamento do resto com um programa de fora ao lado"
# The name only the tunnel's resolver knows resolves for an excluded program too.
fora getent hosts "$E2E_NOME_SECRETO" | grep -q "$E2E_LONGE_IP" || falhar "de fora, o nome secreto não resolveu pelo túnel"
# The rig's program beside talks to an address of its own, which the leak counters do not watch.
iniciar_programa_de_fora
zerar_vistos
sondar_internet
nada_visto || falhar "vazou com um programa de fora ao lado: $(vistos_em_claro)"

etapa "quanto custa: tangerina-fora true ao lado de true"
tempos_fora=() tempos_puro=()
for _ in $(seq 21); do
  inicio=$(date +%s%N); fora true; tempos_fora+=($((($(date +%s%N) - inicio) / 1000)))
  inicio=$(date +%s%N); setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- env -i PATH=/usr/bin:/bin true
  tempos_puro+=($((($(date +%s%N) - inicio) / 1000)))
done
registrar "mediana de 21: tangerina-fora true $(mediana "${tempos_fora[@]}") µs, true $(mediana "${tempos_puro[@]}") µs (com setpriv e env nos dois)"

etapa "um firewall que esvazia o ruleset"
fora_depois_de_um_flush

etapa "outro programa apaga a regra de roteamento da exclusão"
# A network manager that cleans rules it did not make does this when it restarts.
ip rule del priority 5200
ip -6 rule del priority 5200
regra_da_exclusao_de_volta() { ip rule | tem_linha "lookup 26223" && ip -6 rule | tem_linha "lookup 26223"; }
esperar 5 "a regra da exclusão voltar" regra_da_exclusao_de_volta
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "com a regra de volta, o programa de fora não saiu pela casa"

etapa "a casa muda de rede"
ip route replace default via "$E2E_SRV2_IP" dev "$E2E_VETH_CASA2"
ip addr flush dev "$E2E_VETH_CASA"
ip -6 addr add "$E2E_CASA_IP6/64" dev "$E2E_VETH_CASA" nodad 2>/dev/null || true
fora_pela_rede_nova() { [ "$(origem_de_fora 4)" = "$E2E_CASA2_IP" ]; }
esperar 20 "a exclusão seguir a casa para a rede nova" fora_pela_rede_nova
esperar_origem "$ip_tunel" 20 || falhar "na rede nova, o túnel não voltou"

etapa "o IPv6 da casa muda de rede, o IPv4 fica"
ip -6 route replace default via "$E2E_SRV2_IP6" dev "$E2E_VETH_CASA2"
fora6_pela_rede_nova() { [ "$(origem_de_fora 6)" = "$E2E_CASA2_IP6" ]; }
esperar 20 "a exclusão seguir o IPv6 da casa para a rede nova" fora6_pela_rede_nova
[ "$(origem_de_fora 4)" = "$E2E_CASA2_IP" ] || falhar "o IPv4 de fora saiu do lugar com a mudança do IPv6"
[ -z "$(origem_na_internet 6 1)" ] || falhar "na rede nova, o IPv6 comum saiu"
ip -6 route replace default via "$E2E_SRV_IP6" dev "$E2E_VETH_CASA"

etapa "desconectar"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
[ "$(origem_de_fora 4)" = "$E2E_CASA2_IP" ] || falhar "desconectado, o comando de fora não teve rede"
ip rule | tem_linha "lookup 26223" && falhar "sobrou a regra de roteamento da exclusão: $(ip rule)"
[ -z "$(ip route show table 26223)" ] || falhar "sobrou a tabela da exclusão: $(ip route show table 26223)"
# Home goes back to its first network for the rest.
ip addr add "$E2E_CASA_IP/24" dev "$E2E_VETH_CASA"
ip route replace default via "$E2E_SRV_IP" dev "$E2E_VETH_CASA"
[ "$(foto_da_rede)" = "$foto_antes" ] || falhar "as rotas não voltaram: $(diff <(echo "$foto_antes") <(foto_da_rede))"

etapa "bloqueio sempre: só o programa de fora tem rede"
echo "BloqueioSempre=sim" >/etc/tangerinad.conf
kill -HUP "$(pid_de tangerinad)"
esperar 15 "o bloqueio" bloqueio_presente
bloqueado_sem_origem() { [ -z "$(origem_na_internet 4 1)" ]; }
esperar 10 "o curl comum ficar sem rede" bloqueado_sem_origem
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "bloqueado, o programa de fora ficou sem rede"
[ "$(origem_de_fora 6)" = "$E2E_CASA_IP6" ] || falhar "bloqueado, o programa de fora ficou sem IPv6"
zerar_vistos
sondar_internet
nada_visto || falhar "bloqueado, vazou: $(vistos_em_claro)"

kill "$pid_de_antes" 2>/dev/null || true
conferir_programa_de_fora

etapa "o cgroup da exclusão some e é feito de novo"
# Emptied and removed behind the daemon's back (systemd does so with an empty slice): the next
# program outside makes it again, and the policy in force names the new one.
remover_exclusao() {
  echo 1 >"$CGROUP_DA_EXCLUSAO/cgroup.kill"
  esperar 5 "o cgroup da exclusão esvaziar" grep -q '^populated 0' "$CGROUP_DA_EXCLUSAO/cgroup.events"
  rmdir "$CGROUP_DA_EXCLUSAO"
}
remover_exclusao
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "bloqueado, com o cgroup feito de novo, o programa de fora ficou sem rede"
# Connected while there is none: the tunnel's policy names no cgroup and makes no routing for it;
# the first program outside brings both.
remover_exclusao
saida=$(tangerina conectar 2>&1) || falhar "conectar sem o cgroup da exclusão: $saida"
esperar_origem "$ip_tunel" 20 || falhar "conectado sem o cgroup da exclusão, o lado de lá não viu $ip_tunel"
ip rule | tem_linha "lookup 26223" && falhar "sem o cgroup, não devia haver a regra da exclusão: $(ip rule)"
visto=$(origem_de_fora 4)
[ "$visto" = "$E2E_CASA_IP" ] || falhar "com o cgroup feito depois da conexão, o programa de fora apareceu como '$visto'"
[ "$(origem_na_internet 4)" = "$ip_tunel" ] || falhar "o resto devia continuar pelo túnel"
echo "e2e: programas fora do túnel passou"
