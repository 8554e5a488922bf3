#!/usr/bin/env bash
# The package under a real systemd: systemd boots as PID 1 in private namespaces over an overlay
# of the machine's root (arrancar.sh), sharing the network namespace that the end-to-end rig
# (tests/e2e/rede.sh) joins by a veth to its "server" namespace. Inside it systemd-resolved runs
# as a real service and the built .deb is installed, then:
#   the unit is enabled and active after installation (readiness through the notify socket) and
#   within the exposure goal of systemd-analyze security; a group member's "tangerina status"
#   answers; connected through a real tunnel (DNS through systemd-resolved, the firewall table
#   in place), "systemctl stop" takes it down and gives routes and DNS back, the machine left
#   blocked while the wish to be connected stands; start and restart come back connected; SIGKILL to the main process is restarted by systemd and recovers;
#   connected again with Debian's resolvconf, then with a plain /etc/resolv.conf, names resolve
#   for a user through the tunnel; "apt-get remove" while connected stops the service and leaves
#   no firewall table, route or link of ours, and gives DNS back; the purge removes /etc/tangerina.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/servico.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"
EXPOSICAO_MAXIMA=4.5

obter_pacotes_do_sistema
na_caixa "$@"

# ----- the run

etapa "o systemd como PID 1 num namespace"
arrancar_sistema

etapa "o pacote"
preparar_pacote_e_rede

etapa "systemd-resolved como serviço, com o DNS de casa no link de casa"
instalar_deb "$E2E_RESOLVED_DEB" "o systemd-resolved"
# Started by hand: a policy-rc.d of the machine may have kept the package's scripts from it.
no_sistema systemctl start systemd-resolved
[ "$(no_sistema systemctl is-active systemd-resolved)" = active ] || falhar "o systemd-resolved não está ativo"
no_sistema resolvectl dns "$E2E_VETH_CASA" "$E2E_SRV_IP"
contem "$(no_sistema readlink /etc/resolv.conf)" "stub-resolv.conf" "resolv.conf do systemd-resolved"

etapa "instalar o pacote"
instalar_deb "$deb" "o pacote"
[ "$(no_sistema systemctl is-enabled tangerinad)" = enabled ] || falhar "a unidade não ficou habilitada"
# Type=notify: "active" only after the daemon's READY=1, which the restart in postinst waited for.
[ "$(no_sistema systemctl show -p Type --value tangerinad)" = notify ] || falhar "a unidade não é Type=notify"
[ "$(no_sistema systemctl is-active tangerinad)" = active ] || falhar "o serviço não ficou ativo depois de instalar"
seguranca=$(no_sistema systemd-analyze security --no-pager tangerinad 2>&1 | tail -n 1)
registrar "$seguranca"
exposicao=$(sed -n 's/.*tangerinad.service: \([0-9.]*\).*/\1/p' <<<"$seguranca")
[ -n "$exposicao" ] && awk -v e="$exposicao" -v m="$EXPOSICAO_MAXIMA" 'BEGIN { exit !(e <= m) }' ||
  falhar "exposição da unidade acima de $EXPOSICAO_MAXIMA: $seguranca"

etapa "tangerina status por alguém do grupo"
no_sistema useradd -m -G tangerina -s /bin/sh "$E2E_USUARIO"
saida=$(tangerina status 2>&1) || falhar "status: $saida"
contem "$saida" "^desconectado" "status"

etapa "conectado por um túnel de verdade"
rede_antes=$(foto_da_rede)
dns_antes=$(foto_do_dns)
[ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "antes de tudo o lado de lá não vê $E2E_CASA_IP"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
contem "$saida" "Pronto, você entrou como $E2E_EMAIL\." "entrar"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
contem "$saida" "Conectado\. Seu IP agora é brasileiro\." "conectar"
ip_tunel=$(endereco_do_aparelho)
[ -n "$ip_tunel" ] || falhar "o serviço não tem aparelho ativo para $E2E_EMAIL"
conferir_conectado "conectado"

etapa "systemctl stop conectado: o túnel sai, e a rede fica bloqueada até a volta"
no_sistema systemctl stop tangerinad
[ "$(no_sistema systemctl is-active tangerinad || true)" = inactive ] || falhar "o serviço não parou"
no_sistema test -e /run/tangerina/queria-conectado || falhar "o stop apagou a marca de querer conectado"
no_sistema ip link show wg-tg >/dev/null 2>&1 && falhar "depois do stop: wg-tg continua de pé"
[ "$(foto_da_rede)" = "$rede_antes" ] || falhar "depois do stop: rotas ou interfaces diferentes de antes:
$(diff <(echo "$rede_antes") <(foto_da_rede) || true)"
[ "$(foto_do_dns)" = "$dns_antes" ] || falhar "depois do stop: o DNS não voltou como era"
# (The rig's far side is on a private range, which the blocked policy lets through as a local
# network: the policy itself is what is checked here, no tunnel's rule left in it.)
tabela_nossa || falhar "depois do stop: a rede não ficou bloqueada"
no_sistema nft list table inet tangerina | tem_linha "dport $E2E_WG_PORTA" && falhar "depois do stop: ficou a tabela do túnel"

etapa "systemctl start volta conectado"
no_sistema systemctl start tangerinad
conferir_conectado "depois do start"

etapa "systemctl restart conectado"
antes=$(pid_principal)
no_sistema systemctl restart tangerinad
[ "$(pid_principal)" != "$antes" ] || falhar "o restart não trocou o processo"
conferir_conectado "depois do restart"

etapa "SIGKILL no processo principal: o systemd reinicia e ele se recupera"
antes=$(pid_principal)
reinicios=$(no_sistema systemctl show -p NRestarts --value tangerinad)
no_sistema kill -KILL "$antes"
reiniciado() {
  [ "$(no_sistema systemctl show -p NRestarts --value tangerinad)" -gt "$reinicios" ] &&
    [ "$(no_sistema systemctl is-active tangerinad)" = active ]
}
esperar 30 "o systemd reiniciar o serviço" reiniciado
conferir_conectado "depois do SIGKILL"
[ "$(no_sistema ip -br link | awk '$1 == "wg-tg"' | wc -l)" = 1 ] || falhar "mais de um wg-tg"

etapa "desconectar, e conectar de novo com o resolvconf no lugar do systemd-resolved"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
conferir_como_antes "depois de desconectar"
no_sistema env DEBIAN_FRONTEND=noninteractive dpkg --purge systemd-resolved >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "remover o systemd-resolved: $(tail -n 20 "$E2E_DIR/dpkg.log")"
instalar_deb "$E2E_RESOLVCONF_DEB" "o resolvconf"
no_sistema systemctl start resolvconf
printf 'nameserver %s\n' "$E2E_SRV_IP" | no_sistema resolvconf -a "$E2E_VETH_CASA.inet"
contem "$(no_sistema readlink /etc/resolv.conf)" "/run/resolvconf/resolv.conf" "resolv.conf do resolvconf"
modo_dns=resolvconf
dns_antes=$(foto_do_dns)
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_conectado "conectado com o resolvconf"

etapa "desconectar, e conectar de novo com um /etc/resolv.conf comum"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
conferir_como_antes "depois de desconectar"
no_sistema env DEBIAN_FRONTEND=noninteractive dpkg --purge resolvconf >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "remover o resolvconf: $(tail -n 20 "$E2E_DIR/dpkg.log")"
# The file is replaced by a rename in /etc, which the unit must still allow.
no_sistema sh -c "rm -f /etc/resolv.conf && printf 'nameserver %s\n' $E2E_SRV_IP >/etc/resolv.conf"
modo_dns="resolv.conf direto"
dns_antes=$(foto_do_dns)
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_conectado "conectado com o arquivo"

etapa "apt-get remove conectado"
no_sistema env DEBIAN_FRONTEND=noninteractive apt-get remove -y tangerina >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "apt-get remove: $(tail -n 20 "$E2E_DIR/dpkg.log")"
no_sistema test ! -e /usr/sbin/tangerinad || falhar "a remoção deixou o programa"
[ "$(no_sistema systemctl is-active tangerinad || true)" != active ] || falhar "o serviço continua ativo"
conferir_como_antes "depois de remover"
no_sistema test -f /etc/tangerina/privada.key || falhar "a remoção apagou /etc/tangerina"

etapa "dpkg --purge"
no_sistema dpkg --purge tangerina >>"$E2E_DIR/dpkg.log" 2>&1 || falhar "purge: $(tail -n 20 "$E2E_DIR/dpkg.log")"
no_sistema test ! -e /etc/tangerina || falhar "a purga deixou /etc/tangerina"

echo "systemd: o serviço sob o systemd passou ($seguranca)"
