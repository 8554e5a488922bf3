#!/usr/bin/env bash
# The user's whole journey with the real programs in the namespaces of rede.sh: sign in with the
# code from the outbox, list servers, connect, see the far side report the tunnel address and
# the secret name resolve through the tunnel, status with bytes received, disconnect with routes
# and /etc/resolv.conf restored byte for byte, SIGTERM and SIGKILL while connected followed by a
# restart that reconnects, and sign out. While connected, nothing may leave around the tunnel:
# a far side on dual-stack "internet" addresses counts what reaches it from home in the clear
# (IPv6, DNS straight to home's resolver, a private address, on ports 53 and 853, everything
# after the tunnel dies, the time between a crash and the reconnection). Also times the
# connection against wg-quick.
# The DNS mode of home is the argument: "arquivo" (a plain /etc/resolv.conf, the default),
# "resolvconf" (Debian's resolvconf manages it) or "resolved" (a real systemd-resolved, restarted
# once while connected).
# Run as root: tests/e2e/jornada.sh [arquivo|resolvconf|resolved]
set -euo pipefail
source "$(dirname "$0")/rede.sh"
modo=${1:-arquivo}
case "$modo" in
  arquivo) modo_dns="resolv.conf direto" ;;
  resolvconf) modo_dns="resolvconf" ;;
  resolved) modo_dns="systemd-resolved" ;;
  *) echo "uso: $0 [arquivo|resolvconf|resolved]" >&2 && exit 2 ;;
esac
if [ "$modo" = resolvconf ] && [ -z "${E2E_NA_CAIXA:-}" ]; then
  E2E_RESOLVCONF_DEB=$(obter_resolvconf)
  [ -n "$E2E_RESOLVCONF_DEB" ] || {
    echo "e2e: não consegui o pacote resolvconf do Debian (apt-get download resolvconf)" >&2
    exit 1
  }
  export E2E_RESOLVCONF_DEB
fi
if [ "$modo" = resolved ] && [ -z "${E2E_NA_CAIXA:-}" ]; then
  E2E_RESOLVED_DEB=$(obter_systemd_resolved)
  [ -n "$E2E_RESOLVED_DEB" ] || {
    echo "e2e: não consegui o pacote systemd-resolved da versão da libsystemd-shared instalada (apt-get download)" >&2
    exit 1
  }
  export E2E_RESOLVED_DEB
fi
na_caixa "$@"

parar_extra() { ip link show wgq-jornada >/dev/null 2>&1 && ip link del wgq-jornada; }

contem() { # contem TEXTO PADRÃO DESCRIÇÃO
  grep -qE -- "$2" <<<"$1" || falhar "$3: esperava /$2/ em: $1"
}
# The state that a disconnection must give back exactly.
conferir_como_antes() {
  local quando=$1
  [ "$(foto_da_rede)" = "$rede_antes" ] ||
    falhar "$quando: rotas ou interfaces diferentes de antes:
$(diff <(echo "$rede_antes") <(foto_da_rede) || true)"
  cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "$quando: /etc/resolv.conf não voltou byte a byte:
$(diff "$E2E_DIR/resolv.conf.antes" /etc/resolv.conf || true)"
  [ "$(readlink /etc/resolv.conf || true)" = "$link_antes" ] || falhar "$quando: /etc/resolv.conf mudou de tipo ou de alvo"
  [ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "$quando: o lado de lá não vê $E2E_CASA_IP"
  # Nothing of the firewall is left: IPv6 and home's resolver work again.
  bloqueio_presente && falhar "$quando: a tabela do bloqueio de tráfego ficou no kernel"
  [ "$(origem_na_internet 6)" = "$E2E_CASA_IP6" ] || falhar "$quando: o IPv6 não voltou a sair"
  resolvedor_de_casa_responde_em_tudo || falhar "$quando: o resolvedor de casa não responde"
}
# Nothing from home reaches the internet or home's resolver in the clear: probes of every kind
# are sent, and the far side's count of what came over home's link must stay at zero.
conferir_nada_vaza() {
  local quando=$1
  sondar_internet
  [ -z "$(origem_na_internet 6 1)" ] || falhar "$quando: o IPv6 saiu por fora do túnel"
  local transporte porta
  for porta in 53 853; do
    for transporte in udp tcp; do
      dns_de_casa_responde "$transporte" "$porta" &&
        falhar "$quando: o resolvedor de casa (um endereço privado) respondeu por $transporte na porta $porta, fora do túnel"
    done
  done
  nada_visto || falhar "$quando: o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
}
# Home's resolver answers by UDP and TCP, on port 53 and on 853.
resolvedor_de_casa_responde_em_tudo() {
  dns_de_casa_responde udp && dns_de_casa_responde tcp && dns_de_casa_responde udp 853 && dns_de_casa_responde tcp 853
}
conferir_tunel() {
  local quando=$1
  esperar_origem "$ip_tunel" 20 || falhar "$quando: o lado de lá não viu $ip_tunel (viu '$(origem_vista)')"
  esperar_nome "$quando"
}

for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
iniciar_tudo
iniciar_internet
iniciar_dns_de_casa
preparar_casa
[ "$modo" = resolvconf ] && preparar_resolvconf "$E2E_RESOLVCONF_DEB"
[ "$modo" = resolved ] && preparar_resolved "$E2E_RESOLVED_DEB"
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"
link_antes=$(readlink /etc/resolv.conf || true)
rede_antes=$(foto_da_rede)
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "antes de tudo o lado de lá não vê $E2E_CASA_IP"
# The leak checks below see what they should: before connecting, every probe is counted.
[ "$(origem_na_internet 4)" = "$E2E_CASA_IP" ] || falhar "antes de tudo a internet IPv4 não vê $E2E_CASA_IP"
[ "$(origem_na_internet 6)" = "$E2E_CASA_IP6" ] || falhar "antes de tudo a internet IPv6 não vê $E2E_CASA_IP6"
resolvedor_de_casa_responde_em_tudo || falhar "antes de tudo o resolvedor de casa não responde"
sondar_internet
[ "$(vistos_em_claro | awk '$2 > 0 && $4 > 0 && $6 > 0 { print "sim" }')" = sim ] ||
  falhar "a contagem do lado de lá não viu as sondas em claro: $(vistos_em_claro)"
iniciar_daemon
iniciar_programa_de_fora

etapa "tangerina entrar"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
contem "$saida" "Pronto, você entrou como $E2E_EMAIL\." "entrar"
[ -f "$E2E_CASA_USUARIO/.config/tangerina/conta.json" ] || falhar "entrar não gravou a conta"

etapa "tangerina servidores"
saida=$(tangerina servidores 2>&1) || falhar "servidores: $saida"
echo "$saida" >&2
contem "$saida" "br1" "servidores"
contem "$saida" "São Paulo" "servidores"
contem "$saida" "Lisboa" "servidores"

etapa "uma falha do serviço chega ao usuário (503 roteirizado em /v1/servidores, uma vez)"
admin POST /_admin/falhas '{"caminho":"/v1/servidores","status":503,"erro":"manutencao","vezes":1}' >/dev/null ||
  falhar "não consegui roteirizar a falha"
status=0
saida=$(tangerina servidores 2>&1) || status=$?
echo "$saida" >&2
[ "$status" = 1 ] || falhar "servidores com 503 devia sair com 1, saiu com $status"
contem "$saida" "Algo deu errado aqui do nosso lado" "servidores com 503"
contem "$saida" "manutencao" "servidores com 503"

etapa "tangerina conectar"
zerar_vistos
inicio=$(agora_ms)
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
fim_conectar=$(agora_ms)
echo "$saida" >&2
contem "$saida" "Conectado\. Seu IP agora é brasileiro\." "conectar"
ip_tunel=$(endereco_do_aparelho)
[ -n "$ip_tunel" ] || falhar "o serviço não tem aparelho ativo para $E2E_EMAIL"
esperar_origem "$ip_tunel" 20 || falhar "conectar: o lado de lá não viu $ip_tunel (viu '$(origem_vista)')"
primeiro_pacote=$(($(agora_ms) - inicio))
conectar_ms=$((fim_conectar - inicio))
registrar "o lado de lá vê $ip_tunel; conectar levou ${conectar_ms} ms, primeiro pacote ${primeiro_pacote} ms"
conferir_tunel "conectado"
grep -q "query\[A\] $E2E_NOME_SECRETO from $ip_tunel" "$E2E_DIR/dnsmasq.log" ||
  falhar "o dnsmasq não viu a consulta vinda de $ip_tunel"
contem "$(linha_unix '{"versao":1,"comando":"status"}' 2>/dev/null)" "\"modo_dns\":\"$modo_dns\"" "modo de DNS detectado"
[ "$(cat /run/tangerina/dns-aplicado 2>/dev/null)" = "$modo_dns" ] ||
  falhar "o DNS não foi aplicado pelo modo $modo_dns (marca: '$(cat /run/tangerina/dns-aplicado 2>/dev/null)')"

etapa "conectado, nada sai por fora do túnel: IPv6, DNS direto ao resolvedor de casa"
bloqueio_presente || falhar "conectado sem a tabela do bloqueio de tráfego"
[ "$(origem_na_internet 4)" = "$ip_tunel" ] || falhar "a internet IPv4 não viu $ip_tunel"
conferir_nada_vaza "conectado"

if [ "$modo" = resolved ]; then
  etapa "o systemd-resolved reinicia conectado e esquece o túnel; o daemon o lembra em até 5 s"
  grep -q '^nameserver 127.0.0.53$' /etc/resolv.conf || falhar "as consultas não passam pelo stub 127.0.0.53"
  parar_processo systemd-resolved
  antes_do_reinicio=$(grep -c "query\[A\] $E2E_NOME_SECRETO from $ip_tunel" "$E2E_DIR/dnsmasq.log" || true)
  inicio=$(agora_ms)
  iniciar_resolved
  # The stub forgets nothing but what the daemon must set again; a stale answer is not enough.
  resolvectl flush-caches
  n=0
  until [ "$(resolvectl query --legend=no -4 "$E2E_NOME_SECRETO" 2>/dev/null | awk '{ print $2; exit }')" = "$E2E_LONGE_IP" ]; do
    [ $(($(agora_ms) - inicio)) -lt 5000 ] || falhar "5 s depois do reinício o nome não resolve pelo túnel: $(resolvectl status wg-tg 2>&1 | tr '\n' ' ')"
    sleep 0.1
    n=$((n + 1))
  done
  registrar "o nome voltou a resolver pelo túnel $(($(agora_ms) - inicio)) ms depois de o systemd-resolved voltar a subir"
  esperar_nome "depois do reinício do systemd-resolved"
  esperar 5 "o log do daemon dizer que configurou de novo o systemd-resolved" \
    grep -q "o systemd-resolved reiniciou; configurei de novo o DNS do túnel" "$E2E_DIR/tangerinad.log"
  [ "$(grep -c "query\[A\] $E2E_NOME_SECRETO from $ip_tunel" "$E2E_DIR/dnsmasq.log" || true)" -gt "$antes_do_reinicio" ] ||
    falhar "depois do reinício a consulta não chegou ao resolvedor do túnel"
fi

if [ "$modo" = resolvconf ]; then
  etapa "alguém tira o registro do túnel do resolvconf; o daemon o põe de volta"
  resolvconf -d tun.wg-tg
  esperar 2 "o registro tun.wg-tg de volta no resolvconf" test -e /run/resolvconf/interface/tun.wg-tg
  esperar_nome "depois de o registro voltar"
fi

etapa "tangerina status"
saida=$(tangerina status 2>&1) || falhar "status: $saida"
echo "$saida" >&2
contem "$saida" "^conectado · São Paulo · há .* · .* recebidos$" "status"
json=$(tangerina --json status 2>&1) || falhar "status --json: $json"
recebidos=$(sed -n 's/.*"recebido_bytes":\([0-9]*\).*/\1/p' <<<"$json")
[ "${recebidos:-0}" -gt 0 ] || falhar "status não mostra bytes recebidos: $json"

etapa "o túnel morre (wireguard-go morto): nada vaza depois"
matar_wireguard_da_casa || falhar "não achei o wireguard-go de wg-tg"
esperar 10 "wg-tg sumir com o wireguard-go" bash -c "! ip link show wg-tg"
for ((n = 0; n < 5; n++)); do
  # Blocked, or back through a tunnel raised again: never from home's own address.
  origem=$(origem_na_internet 4 1)
  [ -z "$origem" ] || [ "$origem" = "$ip_tunel" ] || falhar "com o túnel morto a internet viu $origem"
  conferir_nada_vaza "com o túnel morto"
  sleep 0.2
done
bloqueio_presente || falhar "o bloqueio de tráfego saiu com o túnel"

etapa "tangerina desconectar"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
echo "$saida" >&2
conferir_como_antes "depois de desconectar"
if [ "$modo" = resolved ]; then
  resposta=$(getent ahostsv4 "$E2E_NOME_SECRETO" | awk 'NR == 1 { print $1 }' || true)
  [ "$resposta" = "$E2E_RESPOSTA_DE_CASA" ] || falhar "depois de desconectar o nome devia voltar à resposta de casa (deu '$resposta')"
fi

etapa "o quanto é do daemon: conectar direto no socket, comparado com wg-quick up"
# The same tunnel by wg-quick: the daemon's key, address, peer and half routes; no DNS line
# (wg-quick would need a resolvconf program for it).
mkdir -p /etc/wireguard
chave_srv=$(no_servidor wg show "$E2E_WG_SRV" public-key)
{
  printf '[Interface]\nPrivateKey = %s\nAddress = %s/32\n\n' "$(cat /etc/tangerina/privada.key)" "$ip_tunel"
  printf '[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n' \
    "$chave_srv" "$E2E_SRV_IP" "$E2E_WG_PORTA"
} >/etc/wireguard/wgq-jornada.conf
chmod 600 /etc/wireguard/wgq-jornada.conf

# Each side several times, alternating, since the machine is shared: the median is the figure.
subidas_daemon=() primeiros_daemon=() subidas_wgq=() primeiros_wgq=()
for ((rodada = 0; rodada < ${E2E_RODADAS:-5}; rodada++)); do
  resposta=$(linha_unix '{"versao":1,"comando":"conectar"}' 2>"$E2E_DIR/linha.ms") || falhar "conectar direto: $resposta"
  contem "$resposta" '"ok":true' "conectar direto"
  ms=$(sed -n 's/^ms=//p' "$E2E_DIR/linha.ms")
  inicio=$(agora_ms)
  esperar_origem "$ip_tunel" 20 || falhar "conectar direto: sem tráfego pelo túnel"
  subidas_daemon+=("$ms")
  primeiros_daemon+=($((ms + $(agora_ms) - inicio)))
  linha_unix '{"versao":1,"comando":"desconectar"}' >/dev/null 2>&1 || falhar "desconectar direto"
  conferir_como_antes "depois do desconectar direto"

  inicio=$(agora_ms)
  wg-quick up wgq-jornada >"$E2E_DIR/wg-quick.log" 2>&1 || falhar "wg-quick up: $(cat "$E2E_DIR/wg-quick.log")"
  subidas_wgq+=($(($(agora_ms) - inicio)))
  esperar_origem "$ip_tunel" 20 || falhar "wg-quick: sem tráfego pelo túnel"
  primeiros_wgq+=($(($(agora_ms) - inicio)))
  # wg-quick leaves its wireguard-go in the background; it ends with its interface.
  pid_q=$(ss -xlpH "src /var/run/wireguard/wgq-jornada.sock" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
  wg-quick down wgq-jornada >>"$E2E_DIR/wg-quick.log" 2>&1 || true
  [ -z "$pid_q" ] || esperar 5 "fim do wireguard-go do wg-quick" bash -c "! kill -0 $pid_q"
  conferir_como_antes "depois do wg-quick down"
done
subida_daemon=$(mediana "${subidas_daemon[@]}")
subida_wgq=$(mediana "${subidas_wgq[@]}")
registrar "MEDIDAS (medianas de ${#subidas_daemon[@]}): tangerina conectar ${conectar_ms} ms até a resposta," \
  "${primeiro_pacote} ms até o primeiro pacote respondido pelo túnel;" \
  "subida no daemon ${subida_daemon} ms (primeiro pacote $(mediana "${primeiros_daemon[@]}") ms);" \
  "wg-quick up ${subida_wgq} ms (primeiro pacote $(mediana "${primeiros_wgq[@]}") ms)." \
  "Todas: daemon ${subidas_daemon[*]}; wg-quick ${subidas_wgq[*]}"

etapa "SIGTERM conectado, e o daemon volta conectando"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_tunel "antes do SIGTERM"
sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON depois de SIGTERM"
[ -e /run/tangerina/queria-conectado ] || falhar "o SIGTERM apagou a marca de querer conectado"
ip link show wg-tg >/dev/null 2>&1 && falhar "o SIGTERM deixou wg-tg de pé"
cmp -s /etc/resolv.conf "$E2E_DIR/resolv.conf.antes" || falhar "o SIGTERM não devolveu /etc/resolv.conf"
# The wish stands: until the next start reconnects, the machine stays blocked.
# (The rig's far side is on a private range, which the blocked policy lets through as a local
# network: the policy itself is what is checked here, no tunnel's rule left in it.)
bloqueio_presente || falhar "o SIGTERM conectado não deixou a rede bloqueada"
nft list table inet tangerina | tem_linha "dport $E2E_WG_PORTA" && falhar "o SIGTERM deixou a tabela do túnel, não a do bloqueio"
iniciar_daemon
esperar_conectado "depois de reiniciar (SIGTERM)"
conferir_tunel "depois de reiniciar (SIGTERM)"
contem "$(tangerina status 2>&1)" "^conectado · " "status depois do SIGTERM"

etapa "SIGKILL conectado: a próxima partida limpa e reconecta, sem nada em claro no meio"
sinalizar_daemon KILL
[ "$E2E_SAIDA_DAEMON" = 137 ] || falhar "o daemon não morreu de SIGKILL ($E2E_SAIDA_DAEMON)"
ip link show wg-tg >/dev/null 2>&1 || falhar "depois do SIGKILL wg-tg devia ter ficado"
bloqueio_presente || falhar "depois do SIGKILL a tabela do bloqueio de tráfego devia ter ficado"
zerar_vistos
iniciar_sonda
# The tunnel dies too, so the probes find no tunnel at all until the next start raises it again.
matar_wireguard_da_casa || falhar "não achei o wireguard-go de wg-tg depois do SIGKILL"
sleep 1
iniciar_daemon
esperar_conectado "depois de reiniciar (SIGKILL)"
conferir_tunel "depois de reiniciar (SIGKILL)"
parar_sonda
grep -qx "$ip_tunel" "$E2E_DIR/sonda.respostas" || falhar "a sonda nunca passou pelo túnel reconectado"
grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "a sonda saiu em claro entre o SIGKILL e a reconexão"
nada_visto || falhar "entre o SIGKILL e a reconexão o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
contem "$(tangerina status 2>&1)" "^conectado · " "status depois do SIGKILL"
[ "$(ip -br link | awk '$1 == "wg-tg"' | wc -l)" = 1 ] || falhar "mais de um wg-tg"

etapa "tangerina sair"
saida=$(tangerina sair 2>&1) || falhar "sair: $saida"
echo "$saida" >&2
contem "$saida" "Você saiu da conta neste computador\." "sair"
[ -f "$E2E_CASA_USUARIO/.config/tangerina/conta.json" ] && falhar "sair deixou a conta"
esperar 10 "o túnel cair depois de sair" bash -c "! ip link show wg-tg"
conferir_como_antes "depois de sair"
contem "$(tangerina status 2>&1)" "^desconectado · sem conta neste computador" "status depois de sair"

sinalizar_daemon TERM
[ "$E2E_SAIDA_DAEMON" = 0 ] || falhar "o daemon saiu com $E2E_SAIDA_DAEMON no fim"
conferir_como_antes "no fim"
conferir_programa_de_fora
echo "e2e: jornada ($modo_dns) passou (conectar ${conectar_ms} ms, primeiro pacote ${primeiro_pacote} ms; daemon ${subida_daemon} ms; wg-quick up ${subida_wgq} ms)"
