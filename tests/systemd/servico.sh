#!/usr/bin/env bash
# The package under a real systemd: systemd boots as PID 1 in private namespaces over an overlay
# of the machine's root (arrancar.sh), sharing the network namespace that the end-to-end rig
# (tests/e2e/rede.sh) joins by a veth to its "server" namespace. Inside it systemd-resolved runs
# as a real service and the built .deb is installed, then:
#   the unit is enabled and active after installation (readiness through the notify socket) and
#   within the exposure goal of systemd-analyze security; a group member's "tangerina status"
#   answers; connected through a real tunnel (DNS through systemd-resolved, the firewall table
#   in place), "systemctl stop" takes it down and gives routes and DNS back; start and restart
#   come back connected; SIGKILL to the main process is restarted by systemd and recovers;
#   connected again with Debian's resolvconf, then with a plain /etc/resolv.conf, names resolve
#   for a user through the tunnel; "apt-get remove" while connected stops the service and leaves
#   no firewall table, route or link of ours, and gives DNS back; the purge removes /etc/tangerina.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/servico.sh (E2E_BUILD names the build directory).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
ARRANCAR=$(cd "$(dirname "$0")" && pwd)/arrancar.sh
EXPOSICAO_MAXIMA=4.5

pular() {
  printf 'systemd: PULADO: %s\n' "$*" >&2
  rm -f "$E2E_DIR"/*.log
  exit 77
}

if [ -z "${E2E_NA_CAIXA:-}" ]; then
  E2E_RESOLVED_DEB=$(obter_systemd_resolved)
  E2E_RESOLVCONF_DEB=$(obter_resolvconf)
  [ -n "$E2E_RESOLVED_DEB" ] && [ -n "$E2E_RESOLVCONF_DEB" ] || {
    echo "systemd: não consegui os pacotes systemd-resolved e resolvconf do Debian (apt-get download)" >&2
    exit 1
  }
  export E2E_RESOLVED_DEB E2E_RESOLVCONF_DEB
fi
na_caixa "$@"

etapa() { printf '\nsystemd: === %s\n' "$*" >&2; }
contem() { # contem TEXTO PADRÃO DESCRIÇÃO
  grep -qE -- "$2" <<<"$1" || falhar "$3: esperava /$2/ em: $1"
}

# ----- the machine inside

E2E_SISTEMA_PID=
E2E_CGROUP=

no_sistema() { nsenter -t "$E2E_SISTEMA_PID" -a -r -w "$@"; }

# copiar_para_o_sistema ARQUIVO DESTINO: a file of this side into the container's root.
copiar_para_o_sistema() { no_sistema sh -c 'cat >"$1"' copiar "$2" <"$1"; }

# The cgroup subtree of this run goes once nothing lives in it any more (the kernel ends the
# namespace's processes when its PID 1 dies, a moment after).
parar_extra() {
  [ -n "$E2E_CGROUP" ] && [ -d "$E2E_CGROUP" ] || return 0
  local n
  for ((n = 0; n < 100; n++)); do
    grep -q '^populated 0' "$E2E_CGROUP/cgroup.events" && break
    sleep 0.05
  done
  find "$E2E_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
  [ ! -d "$E2E_CGROUP" ] || registrar "sobrou o cgroup $E2E_CGROUP"
}

arrancar_sistema() {
  [ -x /lib/systemd/systemd ] || pular "não há systemd nesta máquina"
  local raiz_cg atual
  raiz_cg=$(findmnt -n -t cgroup2 -o TARGET | head -n 1 || true)
  [ -n "$raiz_cg" ] || pular "não há hierarquia cgroup2 montada para dar ao systemd"
  atual=$(sed -n 's/^0:://p' /proc/self/cgroup)
  E2E_CGROUP=$raiz_cg${atual%/}/tangerina-systemd.$$
  mkdir "$E2E_CGROUP" || pular "não consegui criar o cgroup $E2E_CGROUP"
  mkdir -p "$E2E_DIR/sistema"
  iniciar_processo sistema "" bash "$ARRANCAR" "$E2E_DIR/sistema" "$E2E_CGROUP"
  local unshare n
  unshare=$(pid_de sistema)
  for ((n = 0; n < 200; n++)); do
    E2E_SISTEMA_PID=$(pgrep -P "$unshare" -x systemd || true)
    [ -n "$E2E_SISTEMA_PID" ] && break
    kill -0 "$unshare" 2>/dev/null || pular "o systemd não subiu num namespace: $(tail -n 5 "$E2E_DIR/sistema.log")"
    sleep 0.05
  done
  [ -n "$E2E_SISTEMA_PID" ] || pular "o systemd não apareceu como PID 1 do namespace em 10 s"
  local estado=""
  for ((n = 0; n < 600; n++)); do
    estado=$(no_sistema systemctl is-system-running 2>/dev/null || true)
    case "$estado" in running | degraded) break ;; esac
    kill -0 "$E2E_SISTEMA_PID" 2>/dev/null || break
    sleep 0.1
  done
  case "$estado" in
    running) ;;
    degraded) registrar "o systemd subiu degradado: $(no_sistema systemctl --failed --no-legend --plain | tr '\n' ' ')" ;;
    *) pular "o systemd não chegou a rodar num namespace (estado '$estado'): $(tail -n 5 "$E2E_DIR/sistema.log")" ;;
  esac
  # The journal of the two services, shown with the other logs if the run fails.
  iniciar_processo diario "" nsenter -t "$E2E_SISTEMA_PID" -a -r -w \
    journalctl -f -n all -o short-monotonic -u tangerinad -u systemd-resolved
}

# A command as the unprivileged member of the group, with a login shell's environment.
como_usuario() {
  no_sistema setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- \
    env -i HOME="/home/$E2E_USUARIO" USER="$E2E_USUARIO" PATH=/usr/bin:/bin TANGERINA_API="$E2E_API" "$@"
}
# The client installed by the package.
tangerina() { como_usuario tangerina "$@"; }

# ----- what must hold while connected, and after every tear-down

# The daemon's firewall table, asked of the kernel.
tabela_nossa() { no_sistema nft list table inet tangerina >/dev/null 2>&1; }

# The DNS mode the daemon must find: "systemd-resolved", then "resolvconf", then
# "resolv.conf direto", each the real thing installed inside.
modo_dns=systemd-resolved
foto_do_dns() {
  no_sistema readlink /etc/resolv.conf || true
  no_sistema stat -L -c '%a %U' /etc/resolv.conf
  no_sistema cat /etc/resolv.conf
  echo ---
  case "$modo_dns" in
    systemd-resolved) no_sistema resolvectl dns && no_sistema resolvectl domain ;;
    resolvconf) no_sistema ls /run/resolvconf/interface ;;
  esac
}

diz_conectado() { tangerina status 2>/dev/null | grep -q '^conectado · '; }
conferir_conectado() {
  local quando=$1 n resolvido=""
  esperar 30 "$quando: o daemon dizer conectado" diz_conectado
  esperar_origem "$ip_tunel" 20 || falhar "$quando: o lado de lá não viu $ip_tunel (viu '$(origem_vista)')"
  # As a user, through the tunnel's resolver (by way of systemd-resolved's stub, or named in the
  # file): home's own resolver gives the name another address. The first query may race the
  # handshake.
  for ((n = 0; n < 50; n++)); do
    resolvido=$(como_usuario getent ahostsv4 "$E2E_NOME_SECRETO" 2>/dev/null | awk 'NR == 1 { print $1 }' || true)
    [ "$resolvido" = "$E2E_LONGE_IP" ] && break
    sleep 0.1
  done
  [ "$resolvido" = "$E2E_LONGE_IP" ] || falhar "$quando: $E2E_NOME_SECRETO não resolveu pelo túnel (deu '$resolvido')"
  [ "$(no_sistema cat /run/tangerina/dns-aplicado 2>/dev/null)" = "$modo_dns" ] ||
    falhar "$quando: o DNS não foi aplicado pelo modo $modo_dns"
  if [ "$modo_dns" = systemd-resolved ]; then
    contem "$(no_sistema resolvectl dns wg-tg 2>&1)" " $E2E_TUNEL_SRV_IP\$" "$quando: o resolvedor do túnel no systemd-resolved"
  fi
  tabela_nossa || falhar "$quando: conectado sem a tabela de bloqueio"
}

conferir_como_antes() {
  local quando=$1
  no_sistema ip link show wg-tg >/dev/null 2>&1 && falhar "$quando: wg-tg continua de pé"
  [ "$(foto_da_rede)" = "$rede_antes" ] || falhar "$quando: rotas ou interfaces diferentes de antes:
$(diff <(echo "$rede_antes") <(foto_da_rede) || true)"
  [ "$(foto_do_dns)" = "$dns_antes" ] || falhar "$quando: o DNS não voltou como era:
$(diff <(echo "$dns_antes") <(foto_do_dns) || true)"
  tabela_nossa && falhar "$quando: sobrou a tabela de bloqueio"
  [ "$(origem_vista)" = "$E2E_CASA_IP" ] || falhar "$quando: o lado de lá não vê $E2E_CASA_IP"
}

pid_principal() { no_sistema systemctl show -p MainPID --value tangerinad; }

# ----- the run

for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
# Without it the checks that no table of ours is left would pass by not looking.
command -v nft >/dev/null || falhar "falta o nft (pacote nftables; scripts/setup o instala)"
etapa "o systemd como PID 1 num namespace"
arrancar_sistema

etapa "o pacote"
mkdir -p "$E2E_DIR/pacote"
cpack --config "$E2E_BUILD/CPackConfig.cmake" -B "$E2E_DIR/pacote" >"$E2E_DIR/cpack.log" 2>&1 ||
  falhar "cpack: $(tail -n 20 "$E2E_DIR/cpack.log")"
deb=$(ls "$E2E_DIR"/pacote/tangerina_*.deb)
iniciar_tudo
iniciar_dns_de_casa
preparar_casa
# The stand-in's certificate, trusted inside as the rig trusts it at home.
copiar_para_o_sistema "$E2E_DIR/servico.pem" /etc/ssl/certs/tangerina-servico-local.pem
no_sistema openssl rehash /etc/ssl/certs 2>/dev/null || falhar "openssl rehash /etc/ssl/certs no sistema"

etapa "systemd-resolved como serviço, com o DNS de casa no link de casa"
copiar_para_o_sistema "$E2E_RESOLVED_DEB" /root/systemd-resolved.deb
no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i /root/systemd-resolved.deb >"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "instalar o systemd-resolved: $(tail -n 20 "$E2E_DIR/dpkg.log")"
# Started by hand: a policy-rc.d of the machine may have kept the package's scripts from it.
no_sistema systemctl start systemd-resolved
[ "$(no_sistema systemctl is-active systemd-resolved)" = active ] || falhar "o systemd-resolved não está ativo"
no_sistema resolvectl dns "$E2E_VETH_CASA" "$E2E_SRV_IP"
contem "$(no_sistema readlink /etc/resolv.conf)" "stub-resolv.conf" "resolv.conf do systemd-resolved"

etapa "instalar o pacote"
copiar_para_o_sistema "$deb" /root/tangerina.deb
no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i /root/tangerina.deb >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "instalar o pacote: $(tail -n 20 "$E2E_DIR/dpkg.log")"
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

etapa "systemctl stop conectado"
no_sistema systemctl stop tangerinad
[ "$(no_sistema systemctl is-active tangerinad || true)" = inactive ] || falhar "o serviço não parou"
conferir_como_antes "depois do stop"
no_sistema test -e /run/tangerina/queria-conectado || falhar "o stop apagou a marca de querer conectado"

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
copiar_para_o_sistema "$E2E_RESOLVCONF_DEB" /root/resolvconf.deb
no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i /root/resolvconf.deb >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "instalar o resolvconf: $(tail -n 20 "$E2E_DIR/dpkg.log")"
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
