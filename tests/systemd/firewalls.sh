#!/usr/bin/env bash
# The distribution's own firewalls beside a connection, under a real systemd (sistema.sh): Debian's
# nftables service (its /etc/nftables.conf begins with "flush ruleset", and its stop flushes the
# ruleset too) enabled, started, restarted and reloaded while connected, then ufw (iptables with
# the nft backend) installed, enabled, reloaded and restarted. After each, the daemon's table is
# back whole beside theirs, traffic still goes through the tunnel, and the far side sees nothing
# from home in the clear; "desconectar" takes our table away and leaves theirs.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/firewalls.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"

# Before the sandbox: ufw and iptables with the libraries a fresh machine may lack, fetched into
# the build directory and only ever installed inside the machine.
E2E_PACOTES_DE_FIREWALL=(ufw iptables libip4tc2 libip6tc2 libxtables12 libnetfilter-conntrack3 libnfnetlink0)
obter_pacotes_de_firewall() {
  [ -n "${E2E_NA_CAIXA:-}" ] && return 0
  local cache=$E2E_BUILD/e2e-cache/firewalls p faltam=()
  mkdir -p "$cache"
  for p in "${E2E_PACOTES_DE_FIREWALL[@]}"; do
    compgen -G "$cache/${p}_*.deb" >/dev/null || faltam+=("$p")
  done
  if [ "${#faltam[@]}" -gt 0 ]; then
    (cd "$cache" && { apt-get download "${faltam[@]}" >/dev/null 2>&1 ||
      { apt-get update >/dev/null 2>&1 && apt-get download "${faltam[@]}" >/dev/null 2>&1; }; }) || true
  fi
  for p in "${E2E_PACOTES_DE_FIREWALL[@]}"; do
    compgen -G "$cache/${p}_*.deb" >/dev/null || {
      echo "systemd: não consegui o pacote $p do Debian (apt-get download)" >&2
      exit 1
    }
  done
  export E2E_FIREWALL_DEBS=$cache
}

obter_pacotes_de_firewall
na_caixa "$@"

tabela_como_conectado() { [ "$(no_sistema nft list table inet tangerina 2>/dev/null)" = "$tabela_conectado" ]; }
# conferir_tabela QUANDO: our table whole within 2 s, traffic through the tunnel, nothing in the
# clear from a round of probes of every kind.
conferir_tabela() {
  local quando=$1
  esperar 2 "$quando: a tabela do daemon de volta, inteira" tabela_como_conectado
  zerar_vistos
  sondar_internet
  nada_visto || falhar "$quando: o lado de lá viu casa em claro: $(vistos_em_claro)"
  [ "$(origem_vista)" = "$ip_tunel" ] || falhar "$quando: o tráfego não passa pelo túnel (viu '$(origem_vista)')"
  diz_conectado || falhar "$quando: o daemon não diz conectado"
}
tabelas() { no_sistema nft list tables; }

etapa "o systemd como PID 1 num namespace"
arrancar_sistema

etapa "o pacote, e conectado com um /etc/resolv.conf comum"
preparar_pacote_e_rede
iniciar_internet
no_sistema sh -c "rm -f /etc/resolv.conf && printf 'nameserver %s\n' $E2E_SRV_IP >/etc/resolv.conf"
modo_dns="resolv.conf direto"
instalar_deb "$deb" "o pacote"
no_sistema useradd -m -G tangerina -s /bin/sh "$E2E_USUARIO"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
ip_tunel=$(endereco_do_aparelho)
conferir_conectado "conectado"
tabela_conectado=$(no_sistema nft list table inet tangerina)
iniciar_programa_de_fora

etapa "o serviço nftables do Debian: habilitar e iniciar, reiniciar, recarregar, parar"
no_sistema test -f /etc/nftables.conf || falhar "sem o /etc/nftables.conf do pacote nftables"
grep -qx 'flush ruleset' <<<"$(no_sistema cat /etc/nftables.conf)" || falhar "o /etc/nftables.conf não começa com flush ruleset"
no_sistema systemctl enable --now nftables >>"$E2E_DIR/firewalls.log" 2>&1 || falhar "systemctl enable --now nftables"
conferir_tabela "nftables iniciado"
grep -qx 'table inet filter' <<<"$(tabelas)" || falhar "a tabela do nftables não ficou ao lado da nossa: $(tabelas)"
for acao in restart reload stop start; do
  no_sistema systemctl "$acao" nftables || falhar "systemctl $acao nftables"
  conferir_tabela "nftables: $acao"
done

etapa "ufw (iptables com o nft): instalar, habilitar, recarregar, reiniciar"
for p in "${E2E_PACOTES_DE_FIREWALL[@]}"; do
  copiar_para_o_sistema "$(compgen -G "$E2E_FIREWALL_DEBS/${p}_*.deb" | head -n 1)" "/root/$p.deb"
done
no_sistema sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive dpkg -i '"$(printf '%s.deb ' "${E2E_PACOTES_DE_FIREWALL[@]}")" \
  >>"$E2E_DIR/dpkg.log" 2>&1 || falhar "instalar o ufw: $(tail -n 20 "$E2E_DIR/dpkg.log")"
contem "$(no_sistema iptables --version)" "nf_tables" "o iptables usa o nft"
no_sistema ufw --force enable >>"$E2E_DIR/firewalls.log" 2>&1 || falhar "ufw enable: $(tail -n 5 "$E2E_DIR/firewalls.log")"
contem "$(no_sistema ufw status)" "Status: active" "ufw ativo"
conferir_tabela "ufw habilitado"
no_sistema ufw reload >>"$E2E_DIR/firewalls.log" 2>&1 || falhar "ufw reload"
conferir_tabela "ufw reload"
no_sistema systemctl restart ufw || falhar "systemctl restart ufw"
conferir_tabela "ufw: restart"
# And the flush of the nftables service with ufw's tables there too.
no_sistema systemctl restart nftables || falhar "systemctl restart nftables com o ufw"
conferir_tabela "nftables reiniciado com o ufw"

n=$(no_sistema journalctl -u tangerinad -o cat | grep -c 'pus a tabela inteira de volta' || true)
[ "$n" -ge 1 ] || falhar "o log do daemon não conta nenhuma vez em que a tabela voltou"
registrar "a tabela voltou $n vezes; o que o log disse da primeira: $(no_sistema journalctl -u tangerinad -o cat |
  grep -m 1 'pus a tabela inteira de volta')"

etapa "desconectar: a nossa tabela sai, a dos outros fica"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
tabela_nossa && falhar "sobrou a tabela de bloqueio"
grep -qx 'table inet filter' <<<"$(tabelas)" || falhar "desconectar levou a tabela do nftables: $(tabelas)"
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "depois de desconectar o lado de lá não vê $E2E_CASA_IP"

conferir_programa_de_fora
echo "systemd: os firewalls do sistema ao lado da conexão passaram ($n vezes a tabela de volta)"
