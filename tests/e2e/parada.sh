#!/usr/bin/env bash
# Protected between daemons and while not connected, with the real client and daemon in the
# namespaces of rede.sh and the settings in the sandbox's /etc/tangerinad.conf:
#   connected with probes running, SIGTERM to the daemon and a new one started 2 s later: the
#   firewall table never leaves the kernel during the gap, the far side counts nothing from home
#   in the clear, and the new daemon reconnects by itself;
#   BloqueioSempre=sim (read on SIGHUP): "desconectar" leaves the machine blocked (the table in
#   the kernel, nothing out, the client's status says so); a "nft flush ruleset" while blocked is
#   repaired within 1 s; "sair", "entrar", "servidores" and "conectar" work while blocked, with
#   the service on an address outside home's local networks, named by that address and then by
#   a name only home's resolver knows (the daemon's own lookup is the one question that reaches
#   it); BloqueioSempre=nao and SIGHUP give the network back, and the machine ends as it began.
# Prints the figures the documentation quotes: packets in the clear during the gap, the new
# daemon's start to connected, desconectar to blocked, a flush to the table back.
# Run as root: tests/e2e/parada.sh
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

API_POR_NOME="https://$E2E_NOME_DA_API:$E2E_API_PORTA"

recarregar_daemon() { kill -HUP "$(pid_de tangerinad)"; }
# The table in the kernel and no tunnel; and that, with the client saying blocked.
bloqueado_no_kernel() { bloqueio_presente && ! ip link show wg-tg >/dev/null 2>&1; }
bloqueado_sem_tunel() { bloqueado_no_kernel && diz_bloqueado; }
daemon_conectado() { [ "$(situacao)" = conectado ]; }
sem_tabela() { ! bloqueio_presente; }
tunel_carrega() { [ "$(origem_vista 0.5)" = "$ip_tunel" ]; }
# The client's commands that need the service, as the user, while the machine is blocked.
entrar_listar_e_conectar() {
  local quando=$1 saida
  saida=$(entrar_na_conta) || falhar "$quando: entrar: $saida"
  grep -qF "Pronto, você entrou como $E2E_EMAIL." <<<"$saida" || falhar "$quando: entrar disse: $saida"
  saida=$(tangerina servidores 2>&1) || falhar "$quando: servidores: $saida"
  grep -qF "br1" <<<"$saida" || falhar "$quando: servidores sem br1: $saida"
  saida=$(tangerina conectar 2>&1) || falhar "$quando: conectar: $saida"
  ip_tunel=$(endereco_do_aparelho)
  esperar_origem "$ip_tunel" 20 || falhar "$quando: conectado, o lado de lá não viu $ip_tunel"
  esperar_nome "$quando"
}

for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
iniciar_rede
iniciar_servidor_wg
iniciar_dns
iniciar_eco
iniciar_servico_na_internet
iniciar_internet
iniciar_dns_de_casa
preparar_casa
# Home's resolver is the one the machine uses, as a router's is.
printf 'nameserver %s\n' "$E2E_SRV_IP" >/etc/resolv.conf
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"
rede_antes=$(foto_da_rede)
escrever_ajustes "Api=$E2E_API"
# The witness sees what it should: before anything, every probe is counted.
sondar_internet
[ "$(vistos_em_claro | awk '$2 > 0 && $4 > 0 && $6 > 0 { print "sim" }')" = sim ] ||
  falhar "a contagem do lado de lá não viu as sondas em claro: $(vistos_em_claro)"
iniciar_daemon
iniciar_programa_de_fora

etapa "conectado, SIGTERM, e um daemon novo 2 s depois: a tabela fica, nada em claro, reconectado"
entrar_e_conectar
zerar_vistos
iniciar_sonda
iniciar_rajada
iniciar_vigia_da_tabela
sleep 0.5
sinal=$(agora_ms)
sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON depois de SIGTERM"
[ -e /run/tangerina/queria-conectado ] || falhar "o SIGTERM apagou a marca de querer conectado"
bloqueio_presente || falhar "o daemon parou com a vontade de conectar de pé e tirou a tabela"
while [ $(($(agora_ms) - sinal)) -lt 2000 ]; do sleep 0.05; done
partida=$(agora_ms)
iniciar_daemon
ate_conectado=$(medir_ate "$partida" 30 "o daemon novo dizer conectado" daemon_conectado)
ate_tunel=$(medir_ate "$partida" 20 "o túnel de volta depois do daemon novo" tunel_carrega)
esperar_nome "depois do daemon novo"
parar_vigia_da_tabela "entre os dois daemons"
parar_rajada
parar_sonda
em_claro_na_parada=$(vistos_em_claro | awk '{ print $2 + $4 + $6 }')
nada_visto || falhar "entre os dois daemons o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "uma sonda saiu em claro entre os dois daemons"
grep -qx "$ip_tunel" "$E2E_DIR/sonda.respostas" || falhar "nenhuma sonda passou pelo túnel reconectado"
registrar "parada: ${em_claro_na_parada} pacotes em claro; partida -> conectado ${ate_conectado} ms, -> túnel carregando ${ate_tunel} ms"

etapa "BloqueioSempre=sim (SIGHUP) e desconectar: bloqueado"
escrever_ajustes "Api=$E2E_API" "BloqueioSempre=sim"
recarregar_daemon
# The daemon has read the setting once it keeps the rules for the next boot.
esperar 5 "as regras do boot escritas com BloqueioSempre=sim" test -s /etc/tangerina/bloqueio-no-boot.nft
[ "$(situacao)" = conectado ] || falhar "o SIGHUP tirou a conexão: '$(situacao)'"
tunel_carrega || falhar "depois do SIGHUP o túnel não carrega tráfego"
iniciar_vigia_da_tabela
inicio=$(agora_ms)
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
ate_bloqueado=$(medir_ate "$inicio" 5 "bloqueado depois de desconectar" bloqueado_no_kernel)
diz_bloqueado || falhar "desconectado com BloqueioSempre=sim, o status não diz bloqueado"
parar_vigia_da_tabela "ao desconectar com BloqueioSempre"
conferir_bloqueado "depois de desconectar"
[ -e /run/tangerina/queria-conectado ] && falhar "desconectar deixou a marca de querer conectado"
registrar "desconectar -> bloqueado em ${ate_bloqueado} ms"

etapa "nft flush ruleset bloqueado: a tabela volta em 1 s"
inicio=$(agora_ms)
nft flush ruleset
flush_ate_tabela=$(medir_ate "$inicio" 1 "a tabela de volta depois do flush, bloqueado" bloqueio_presente)
conferir_bloqueado "depois do flush"
diz_bloqueado || falhar "depois do flush o status não diz bloqueado"

etapa "sair, entrar, servidores e conectar bloqueado (o serviço pelo endereço)"
saida=$(tangerina sair 2>&1) || falhar "sair bloqueado: $saida"
bloqueado_sem_tunel || falhar "sair tirou o bloqueio"
entrar_listar_e_conectar "bloqueado, pelo endereço"
zerar_vistos
sondar_internet
nada_visto || falhar "conectado depois do bloqueio, o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
esperar 5 "bloqueado de novo" bloqueado_sem_tunel
conferir_bloqueado "depois de desconectar de novo"

etapa "o serviço por um nome que só o resolvedor de casa conhece: a consulta do daemon sai, a dos outros não"
escrever_ajustes "Api=$API_POR_NOME" "BloqueioSempre=sim"
E2E_API_DO_CLIENTE=$API_POR_NOME
linhas_de_casa=$(grep -c . "$E2E_DIR/dnsmasq-casa.log" || true)
linhas_de_casa_853=$(grep -c . "$E2E_DIR/dnsmasq-casa-853.log" || true)
zerar_vistos
recarregar_daemon
# The daemon has read the new address of the service once it asks home's resolver for the name.
perguntou_o_nome() {
  tail -n +"$((linhas_de_casa + 1))" "$E2E_DIR/dnsmasq-casa.log" | tem_linha -F "$E2E_NOME_DA_API from $E2E_CASA_IP"
}
esperar 5 "a consulta do daemon pelo nome do serviço" perguntou_o_nome
saida=$(tangerina sair 2>&1) || falhar "sair bloqueado, pelo nome: $saida"
entrar_listar_e_conectar "bloqueado, pelo nome"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
esperar 5 "bloqueado de novo, pelo nome" bloqueado_sem_tunel
sondar_internet
# What reached home's resolver meanwhile were the daemon's questions for the service's name.
perguntas=$(tail -n +"$((linhas_de_casa + 1))" "$E2E_DIR/dnsmasq-casa.log" | grep -F ': query[' || true)
outras=$(grep -vF " $E2E_NOME_DA_API from " <<<"$perguntas" || true)
[ -z "$outras" ] || falhar "bloqueado, outras perguntas chegaram ao resolvedor de casa: $outras"
perguntas=$(tail -n +"$((linhas_de_casa_853 + 1))" "$E2E_DIR/dnsmasq-casa-853.log" | grep -F ': query[' || true)
[ -z "$perguntas" ] || falhar "bloqueado, perguntas chegaram ao resolvedor de casa na porta 853: $perguntas"
[ "$(vistos_em_claro | awk '{ print $2 + $4 }')" = 0 ] ||
  falhar "bloqueado, pelo nome, a internet viu pacotes de casa em claro: $(vistos_em_claro)"
dns_de_casa_responde udp && falhar "bloqueado, o resolvedor de casa respondeu a uma pergunta comum"
E2E_API_DO_CLIENTE=

etapa "BloqueioSempre=nao (SIGHUP): a rede de volta"
escrever_ajustes "Api=$E2E_API"
inicio=$(agora_ms)
recarregar_daemon
ate_livre=$(medir_ate "$inicio" 5 "a tabela sair com BloqueioSempre=nao" sem_tabela)
[ ! -e /etc/tangerina/bloqueio-no-boot.nft ] || falhar "sem ajuste de bloqueio ficaram as regras do boot"
[ "$(origem_na_internet 4)" = "$E2E_CASA_IP" ] || falhar "sem o bloqueio a internet IPv4 não vê casa"
[ "$(origem_na_internet 6)" = "$E2E_CASA_IP6" ] || falhar "sem o bloqueio a internet IPv6 não vê casa"
dns_de_casa_responde udp || falhar "sem o bloqueio o resolvedor de casa não responde"
diz_bloqueado && falhar "sem o bloqueio o status ainda diz bloqueado"
saida=$(tangerina status 2>&1) || falhar "status: $saida"
[ "$saida" = desconectado ] || falhar "sem o bloqueio o status diz: $saida"

sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
[ "$(foto_da_rede)" = "$rede_antes" ] || falhar "no fim, rotas ou interfaces diferentes de antes:
$(diff <(echo "$rede_antes") <(foto_da_rede) || true)"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "no fim /etc/resolv.conf não é o de antes"
bloqueio_presente && falhar "no fim sobrou a tabela"
registrar "MEDIDAS: parada de 2 s conectado: $em_claro_na_parada pacotes em claro, partida -> conectado $ate_conectado ms" \
  "(-> túnel carregando $ate_tunel ms); desconectar -> bloqueado $ate_bloqueado ms (BloqueioSempre=sim);" \
  "flush bloqueado -> tabela $flush_ate_tabela ms; BloqueioSempre=nao -> tabela fora $ate_livre ms"
conferir_programa_de_fora
echo "e2e: parada passou (parada: $em_claro_na_parada em claro, partida -> conectado $ate_conectado ms; desconectar -> bloqueado $ate_bloqueado ms)"
