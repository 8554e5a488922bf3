#!/usr/bin/env bash
# Proves the rig without the daemon: a device registered with the stand-in API (over HTTPS,
# trusted through home's own certificate store) becomes a peer of the real WireGuard server, and
# a hand-made WireGuard peer in home, built from the configuration the API hands out, carries
# traffic (the far side sees the tunnel address) and DNS (the secret name resolves) through the
# tunnel. Then the same configuration through wg-quick, timed, as the yardstick for the daemon.
# Run as root: tests/e2e/prova-wireguard.sh
set -euo pipefail
source "$(dirname "$0")/rede.sh"
na_caixa "$@"

# wg-quick's own wireguard-go is not ours to track by pid; deleting its interface ends it.
parar_extra() { ip link show wgq-prova >/dev/null 2>&1 && ip link del wgq-prova; }

iniciar_tudo
registrar "rede pronta"

# --- the API, as the client will use it
email=prova@exemplo.com
curl -sf -X POST -d "{\"email\":\"$email\"}" "$E2E_API/v1/auth/codigo" || falhar "pedir código (HTTPS confiável?)"
codigo=$(ultimo_codigo "$email")
[ -n "$codigo" ] || falhar "nenhum código na caixa de saída"
token=$(curl -sf -X POST -d "{\"email\":\"$email\",\"codigo\":\"$codigo\",\"plataforma\":\"linux\"}" \
  "$E2E_API/v1/auth/sessao" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || falhar "sessão sem token"
autorizacao="Authorization: Bearer $token"

(umask 077 && wg genkey >"$E2E_DIR/casa.key")
chave_casa=$(wg pubkey <"$E2E_DIR/casa.key")
aparelho=$(curl -sf -H "$autorizacao" -X POST \
  -d "{\"chavePublica\":\"$chave_casa\",\"nome\":\"prova\",\"plataforma\":\"linux\"}" \
  "$E2E_API/v1/aparelhos/rede-propria" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$aparelho" ] || falhar "registro do aparelho sem id"
no_servidor wg show "$E2E_WG_SRV" allowed-ips | tem_linha -F "$chave_casa" || falhar "o aparelho não virou peer do servidor"

conf=$(curl -sf -H "$autorizacao" "$E2E_API/v1/aparelhos/$aparelho/rede-propria/configuracao?servidor=srv-br-sp-1")
valor() { sed -n "s/.*$1 = \([^\\\\]*\)\\\\n.*/\1/p" <<<"$conf"; }
endereco=$(valor Address)
dns=$(valor DNS)
chave_srv=$(valor PublicKey)
endpoint=$(valor Endpoint)
registrar "configuração: Address=$endereco DNS=$dns Endpoint=$endpoint"
[ "$endereco" = 10.78.0.2/32 ] && [ "$dns" = "$E2E_TUNEL_SRV_IP" ] && [ "$endpoint" = "$E2E_SRV_IP:$E2E_WG_PORTA" ] &&
  [ "$chave_srv" = "$(no_servidor wg show "$E2E_WG_SRV" public-key)" ] || falhar "configuração inesperada: $conf"
ip_tunel=${endereco%/*}

# --- before: traffic goes around the tunnel, and the secret name is unknown
antes=$(origem_vista)
[ "$antes" = "$E2E_CASA_IP" ] || falhar "antes do túnel o lado de lá viu '$antes', não $E2E_CASA_IP"
cp /etc/resolv.conf "$E2E_DIR/resolv.conf.antes"

# --- a hand-made peer in home: interface, key, peer, address, the two half routes, DNS
wg_casa=wgc-prova
inicio=$(agora_ms)
iniciar_wireguard_go "$wg_casa" ""
wg set "$wg_casa" private-key "$E2E_DIR/casa.key" peer "$chave_srv" endpoint "$endpoint" allowed-ips 0.0.0.0/0
ip addr add "$endereco" dev "$wg_casa"
ip link set "$wg_casa" up
ip route add 0.0.0.0/1 dev "$wg_casa"
ip route add 128.0.0.0/1 dev "$wg_casa"
printf 'nameserver %s\n' "$dns" >/etc/resolv.conf
esperar_origem "$ip_tunel" 10 || falhar "pelo túnel o lado de lá não viu $ip_tunel (viu '$(origem_vista)')"
primeiro=$(($(agora_ms) - inicio))
registrar "pelo túnel: o lado de lá vê $ip_tunel (primeiro pacote respondido ${primeiro} ms depois de começar)"

resolvido=$(getent ahostsv4 "$E2E_NOME_SECRETO" | awk 'NR == 1 { print $1 }' || true)
[ "$resolvido" = "$E2E_LONGE_IP" ] || falhar "o nome secreto não resolveu pelo túnel (deu '$resolvido')"
grep -q "query\[A\] $E2E_NOME_SECRETO from $ip_tunel" "$E2E_DIR/dnsmasq.log" ||
  falhar "o dnsmasq não viu a consulta vinda de $ip_tunel"
registrar "DNS pelo túnel: $E2E_NOME_SECRETO = $resolvido, perguntado por $ip_tunel"

recebidos=$(wg show "$wg_casa" transfer | awk '{ print $2 }')
[ "${recebidos:-0}" -gt 0 ] || falhar "a interface não recebeu bytes"
[ "$(no_servidor wg show "$E2E_WG_SRV" latest-handshakes | awk '{ print $2 }')" -gt 0 ] || falhar "sem handshake no servidor"

# --- down again: routes go with the interface, the far side sees home again
ip link del "$wg_casa"
parar_processo "wireguard-go-$wg_casa"
cp "$E2E_DIR/resolv.conf.antes" /etc/resolv.conf
depois=$(origem_vista)
[ "$depois" = "$E2E_CASA_IP" ] || falhar "depois do túnel o lado de lá viu '$depois'"

# --- the yardstick: wg-quick up of the same configuration (half routes, as the daemon uses;
# no DNS line, since wg-quick would need a resolvconf program for it), timed to the first
# answered packet. wg-quick falls back to wireguard-go by itself.
mkdir -p /etc/wireguard
cat >/etc/wireguard/wgq-prova.conf <<EOF
[Interface]
PrivateKey = $(cat "$E2E_DIR/casa.key")
Address = $endereco

[Peer]
PublicKey = $chave_srv
Endpoint = $endpoint
AllowedIPs = 0.0.0.0/1, 128.0.0.0/1
EOF
chmod 600 /etc/wireguard/wgq-prova.conf
inicio=$(agora_ms)
wg-quick up wgq-prova >"$E2E_DIR/wg-quick.log" 2>&1 || falhar "wg-quick up: $(cat "$E2E_DIR/wg-quick.log")"
subida=$(($(agora_ms) - inicio))
esperar_origem "$ip_tunel" 10 || falhar "wg-quick: o lado de lá não viu $ip_tunel"
primeiro_q=$(($(agora_ms) - inicio))
registrar "wg-quick up: ${subida} ms; primeiro pacote respondido ${primeiro_q} ms"
# wg-quick left its wireguard-go running in the background; it ends with its interface.
pid_q=$(ss -xlpH "src /var/run/wireguard/wgq-prova.sock" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
wg-quick down wgq-prova >>"$E2E_DIR/wg-quick.log" 2>&1 || true
[ -z "$pid_q" ] || esperar 5 "fim do wireguard-go do wg-quick" bash -c "! kill -0 $pid_q"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "depois do wg-quick down o lado de lá não viu $E2E_CASA_IP"

echo "e2e: prova do túnel passou (wg-quick up ${subida} ms, primeiro pacote ${primeiro_q} ms)"
