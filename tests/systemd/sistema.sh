#!/usr/bin/env bash
# The machine under a real systemd, shared by the runs in this directory: sourced after
# tests/e2e/rede.sh. It boots systemd as PID 1 in private namespaces (arrancar.sh) on the
# network namespace that the end-to-end rig joins to its "server" namespace, runs commands
# inside as root or as the group member, and holds what must be true while connected and after
# every tear-down.
ARRANCAR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/arrancar.sh

pular() {
  printf 'systemd: PULADO: %s\n' "$*" >&2
  rm -f "$E2E_DIR"/*.log
  exit 77
}

# Before the sandbox: the Debian packages the runs install inside, fetched into the build
# directory.
obter_pacotes_do_sistema() {
  [ -n "${E2E_NA_CAIXA:-}" ] && return 0
  E2E_RESOLVED_DEB=$(obter_systemd_resolved)
  E2E_RESOLVCONF_DEB=$(obter_resolvconf)
  [ -n "$E2E_RESOLVED_DEB" ] && [ -n "$E2E_RESOLVCONF_DEB" ] || {
    echo "systemd: não consegui os pacotes systemd-resolved e resolvconf do Debian (apt-get download)" >&2
    exit 1
  }
  export E2E_RESOLVED_DEB E2E_RESOLVCONF_DEB
}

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

# The built .deb, the rig (server, far side, home's resolver) and the stand-in's certificate
# trusted inside as the rig trusts it at home; sets deb.
preparar_pacote_e_rede() {
  for programa in tangerina tangerinad; do
    [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
  done
  # Without it the checks that no table of ours is left would pass by not looking.
  command -v nft >/dev/null || falhar "falta o nft (pacote nftables; scripts/setup o instala)"
  mkdir -p "$E2E_DIR/pacote"
  cpack --config "$E2E_BUILD/CPackConfig.cmake" -B "$E2E_DIR/pacote" >"$E2E_DIR/cpack.log" 2>&1 ||
    falhar "cpack: $(tail -n 20 "$E2E_DIR/cpack.log")"
  deb=$(ls "$E2E_DIR"/pacote/tangerina_*.deb)
  iniciar_tudo
  iniciar_dns_de_casa
  preparar_casa
  copiar_para_o_sistema "$E2E_DIR/servico.pem" /etc/ssl/certs/tangerina-servico-local.pem
  no_sistema openssl rehash /etc/ssl/certs 2>/dev/null || falhar "openssl rehash /etc/ssl/certs no sistema"
}

# instalar_deb ARQUIVO DESCRIÇÃO: a package file of this side installed inside with dpkg.
instalar_deb() {
  copiar_para_o_sistema "$1" "/root/$(basename "$1")"
  no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$(basename "$1")" >>"$E2E_DIR/dpkg.log" 2>&1 ||
    falhar "instalar $2: $(tail -n 20 "$E2E_DIR/dpkg.log")"
}
