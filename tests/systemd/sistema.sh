#!/usr/bin/env bash
# The machine under a real systemd, shared by the runs in this directory: sourced after
# tests/e2e/rede.sh. It boots systemd as PID 1 in private namespaces (arrancar.sh) on the
# network namespace that the end-to-end rig joins to its "server" namespace, runs commands
# inside as root or as the group member, and holds what must be true while connected and after
# every tear-down; for the runs beside a network manager, the router's DHCP server, the managers'
# packages, and the timings and counts of what reached the far side in the clear.
ARRANCAR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/arrancar.sh
ENTRAR=$(dirname "$ARRANCAR")/entrar.sh

pular() {
  printf 'systemd: PULADO: %s\n' "$*" >&2
  rm -f "$E2E_DIR"/*.log
  exit 77
}

# Before the sandbox: the Debian packages the runs install inside, fetched into the build
# directory. obter_pacotes_do_sistema [PACOTE...]: also those packages and the dependencies this
# machine lacks (obter_debs), their paths in E2E_GERENTE_DEBS, one a line. Runs side by side
# share the directory: one fetches while the others wait, so none finds a file half written.
obter_pacotes_do_sistema() {
  [ -n "${E2E_NA_CAIXA:-}" ] && return 0
  local trava
  mkdir -p "$E2E_BUILD/e2e-cache"
  exec {trava}>"$E2E_BUILD/e2e-cache/.trava"
  flock "$trava"
  E2E_RESOLVED_DEB=$(obter_systemd_resolved)
  E2E_RESOLVCONF_DEB=$(obter_resolvconf)
  [ -n "$E2E_RESOLVED_DEB" ] && [ -n "$E2E_RESOLVCONF_DEB" ] || {
    echo "systemd: não consegui os pacotes systemd-resolved e resolvconf do Debian (apt-get download)" >&2
    exit 1
  }
  export E2E_RESOLVED_DEB E2E_RESOLVCONF_DEB
  if [ $# -gt 0 ]; then
    E2E_GERENTE_DEBS=$(obter_debs "$@") || {
      echo "systemd: não consegui do Debian os pacotes $* e suas dependências (apt-get download)" >&2
      exit 1
    }
    export E2E_GERENTE_DEBS
  fi
  exec {trava}>&-
}

etapa() { printf '\nsystemd: === %s\n' "$*" >&2; }
contem() { # contem TEXTO PADRÃO DESCRIÇÃO
  grep -qE -- "$2" <<<"$1" || falhar "$3: esperava /$2/ em: $1"
}

# ----- the machine inside

E2E_SISTEMA_PID=
E2E_CGROUP=

# Every command of this side runs inside in the machine's session unit (arrancar.sh), by way of
# a cgroup of no unit inside the run's subtree (entrar.sh).
E2E_CGROUP_ENTRADA=
E2E_SESSAO=/system.slice/tangerina-teste-sessao.service

no_sistema() { bash "$ENTRAR" "$E2E_CGROUP_ENTRADA" "$E2E_SISTEMA_PID" "$E2E_SESSAO" "$@"; }
# iniciar_no_sistema NOME COMANDO...: iniciar_processo for a command inside.
iniciar_no_sistema() {
  local nome=$1
  shift
  iniciar_processo "$nome" "" bash "$ENTRAR" "$E2E_CGROUP_ENTRADA" "$E2E_SISTEMA_PID" "$E2E_SESSAO" "$@"
}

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
  # The sandbox's own hierarchy at /sys/fs/cgroup; a hybrid host's unified one otherwise.
  raiz_cg=/sys/fs/cgroup
  [ "$(stat -f -c %T "$raiz_cg")" = cgroup2fs ] || raiz_cg=$(findmnt -n -t cgroup2 -o TARGET | head -n 1 || true)
  [ -n "$raiz_cg" ] || pular "não há hierarquia cgroup2 montada para dar ao systemd"
  atual=$(sed -n 's/^0:://p' /proc/self/cgroup)
  E2E_CGROUP=$raiz_cg${atual%/}/tangerina-systemd.$$
  mkdir "$E2E_CGROUP" || pular "não consegui criar o cgroup $E2E_CGROUP"
  E2E_CGROUP_ENTRADA=$E2E_CGROUP/tangerina-teste-entrada
  mkdir "$E2E_CGROUP_ENTRADA"
  mkdir -p -m 0700 "$E2E_DIR/sistema"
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
  for ((n = 0; n < 600; n++)); do
    [ -e "$E2E_CGROUP$E2E_SESSAO/cgroup.procs" ] && break
    kill -0 "$E2E_SISTEMA_PID" 2>/dev/null || break
    sleep 0.05
  done
  [ -e "$E2E_CGROUP$E2E_SESSAO/cgroup.procs" ] || {
    kill -0 "$E2E_SISTEMA_PID" 2>/dev/null || pular "o systemd não subiu num namespace: $(tail -n 5 "$E2E_DIR/sistema.log")"
    falhar "o systemd não iniciou a sessão dos comandos do teste em 30 s"
  }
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
  # Container images ship a policy-rc.d that refuses every start and stop asked by a maintainer
  # script. The package under test starts, restarts and stops its services as on an installed
  # machine; every other package keeps the machine's answer (the runs start those when ready).
  # Written once per disk: a reboot finds it in place.
  # shellcheck disable=SC2016
  no_sistema sh -c '
    p=/usr/sbin/policy-rc.d
    if [ -x "$p" ] && [ ! -e "$p.da-maquina" ]; then
      mv "$p" "$p.da-maquina"
      printf "%s\n" "#!/bin/sh" "case \"\$1\" in tangerinad.service | tangerina-*) exit 0 ;; esac" \
        "exec $p.da-maquina \"\$@\"" >"$p"
      chmod 755 "$p"
    fi' || falhar "a policy-rc.d do sistema"
  # The journal of the two services, shown with the other logs if the run fails.
  iniciar_no_sistema diario journalctl -f -n all -o short-monotonic -u tangerinad -u systemd-resolved
}

# A command as the unprivileged member of the group, with a login shell's environment.
como_usuario() {
  no_sistema setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- \
    env -i HOME="/home/$E2E_USUARIO" USER="$E2E_USUARIO" PATH=/usr/bin:/bin TANGERINA_API="$E2E_API" "$@"
}
# The client installed by the package, and its program that runs a command outside the tunnel.
tangerina() { como_usuario tangerina "$@"; }
fora() { como_usuario tangerina-fora "$@"; }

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

diz_conectado() { tangerina status 2>/dev/null | tem_linha '^conectado · '; }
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

# The package, the rig (server, far side, home's resolver) and the stand-in's certificate
# trusted inside as the rig trusts it at home; sets deb.
preparar_pacote_e_rede() {
  for programa in tangerina tangerinad; do
    [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
  done
  # Without it the checks that no table of ours is left would pass by not looking.
  command -v nft >/dev/null || falhar "falta o nft (pacote nftables; scripts/setup o instala)"
  pacote_construido
  iniciar_tudo
  iniciar_dns_de_casa
  preparar_casa
  copiar_para_o_sistema "$E2E_DIR/servico.pem" /etc/ssl/certs/tangerina-servico-local.pem
  no_sistema openssl rehash /etc/ssl/certs 2>/dev/null || falhar "openssl rehash /etc/ssl/certs no sistema"
}

# The package as scripts/pacote built it into E2E_PACOTE (the test empacotamento_construir, which
# the runs here require); sets deb.
pacote_construido() {
  : "${E2E_PACOTE:=$E2E_BUILD/pacote}"
  deb=$(compgen -G "$E2E_PACOTE/tangerina_*.deb" | head -n 1 || true)
  [ -n "$deb" ] || falhar "falta o pacote em $E2E_PACOTE (bash scripts/pacote $E2E_PACOTE)"
}

# instalar_deb ARQUIVO DESCRIÇÃO: a package file of this side installed inside with dpkg.
instalar_deb() {
  copiar_para_o_sistema "$1" "/root/$(basename "$1")"
  no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$(basename "$1")" >>"$E2E_DIR/dpkg.log" 2>&1 ||
    falhar "instalar $2: $(tail -n 20 "$E2E_DIR/dpkg.log")"
}

# ----- a network manager on home's uplink, with leases from the router side

# obter_debs PACOTE...: before the sandbox, the packages' files and those of every dependency this
# machine lacks (what apt would install, without recommends), fetched into the build directory;
# prints their paths, nothing when the machine has them all already (the machine inside is an
# overlay of this one). udev stays out: it is a dependency only for its rules, and a udev inside
# would take the host's device events through the shared /dev. Fails when they cannot be had.
obter_debs() {
  local cache=$E2E_BUILD/e2e-cache lista nome versao deb p
  # "NAME VERSION" of each package apt would install, at the version it would install.
  simular() {
    apt-get -s install --no-install-recommends "$@" 2>/dev/null | awk '$1 == "Inst" { sub(/^\(/, "", $3); print $2, $3 }'
  }
  lista=$(simular "$@" || true)
  if [ -z "$lista" ]; then
    # Nothing to install: the machine has them all, or apt has no lists yet.
    local falta=0
    for p in "$@"; do
      dpkg-query -W -f '${Status}' "$p" 2>/dev/null | tem_linha 'install ok installed' || falta=1
    done
    [ "$falta" = 1 ] || return 0
    apt-get update >/dev/null 2>&1 || true
    lista=$(simular "$@" || true)
    [ -n "$lista" ] || return 1
  fi
  mkdir -p "$cache"
  while read -r nome versao; do
    [ -n "$nome" ] && [ "$nome" != udev ] || continue
    deb=$(compgen -G "$cache/${nome}_${versao//:/%3a}_*.deb" | head -n 1 || true)
    if [ -z "$deb" ]; then
      (cd "$cache" && apt-get download "$nome=$versao" >/dev/null 2>&1) || return 1
      deb=$(compgen -G "$cache/${nome}_${versao//:/%3a}_*.deb" | head -n 1 || true)
    fi
    [ -n "$deb" ] || return 1
    echo "$deb"
  done <<<"$lista"
}

# instalar_debs DESCRIÇÃO ARQUIVO...: package files of this side installed inside in one go,
# beside a package of nothing that stands for udev, so that apt inside sees every dependency met.
instalar_debs() {
  local descricao=$1 deb nomes=() sem_udev=$E2E_DIR/sem-udev
  shift
  [ $# -gt 0 ] || return 0
  if [ ! -f "$sem_udev.deb" ]; then
    mkdir -p "$sem_udev/DEBIAN"
    cat >"$sem_udev/DEBIAN/control" <<FIM
Package: tangerina-teste-sem-udev
Version: 1
Architecture: all
Maintainer: Tangerina <suporte@tangerina.invalid>
Provides: udev
Description: udev's place, held empty in the test machine
FIM
    dpkg-deb -b "$sem_udev" "$sem_udev.deb" >/dev/null || falhar "montar o pacote que faz as vezes do udev"
  fi
  for deb in "$sem_udev.deb" "$@"; do
    copiar_para_o_sistema "$deb" "/root/$(basename "$deb")"
    nomes+=("/root/$(basename "$deb")")
  done
  no_sistema env DEBIAN_FRONTEND=noninteractive dpkg -i "${nomes[@]}" >>"$E2E_DIR/dpkg.log" 2>&1 ||
    falhar "instalar $descricao: $(tail -n 20 "$E2E_DIR/dpkg.log")"
}

# The router's second resolver and its two gateways, all on the server's side of home's link. A
# gateway that is not the one being handed out has no address, so a route left pointing at it
# goes nowhere, as it would on a network one has left.
E2E_DNS2_IP=10.77.0.53
E2E_GW1_IP=10.77.0.253
E2E_GW2_IP=10.77.0.254
E2E_DHCP_RENOVACAO=${E2E_DHCP_RENOVACAO:-10}
dhcp_dns=
dhcp_gw=

# The second resolver answers as home's first one does; what reaches it over home's link is
# counted in a table of its own beside the rig's.
iniciar_roteador() {
  ip -n "$E2E_NS" addr add "$E2E_DNS2_IP/24" dev "$E2E_VETH_SRV"
  iniciar_processo dnsmasq-casa2 "$E2E_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$E2E_DNS2_IP" --user=root --pid-file="$E2E_DIR/dnsmasq-casa2.pid" \
    --log-facility=- --log-queries --address="/$E2E_NOME_SECRETO/$E2E_RESPOSTA_DE_CASA"
  esperar 10 "o segundo dnsmasq de casa" bash -c "ip netns exec '$E2E_NS' ss -Hlun 'src $E2E_DNS2_IP:53' | grep -q ."
  no_servidor nft -f - <<FIM
table inet vazamentos_roteador {
	counter dns2 { }
	chain chegada {
		type filter hook prerouting priority raw; policy accept;
		iifname "$E2E_VETH_SRV" ip daddr $E2E_DNS2_IP meta l4proto { tcp, udp } th dport 53 counter name "dns2"
	}
}
FIM
}

# servir_dhcp DNS GATEWAY: (re)starts the router's DHCP server handing home its usual address
# with this resolver and gateway, a two-minute lease (dnsmasq's shortest) renewed every
# E2E_DHCP_RENOVACAO seconds. The lease file outlives restarts, so renewals keep the address.
servir_dhcp() {
  dhcp_dns=$1 dhcp_gw=$2
  local outro=$E2E_GW1_IP
  [ "$dhcp_gw" = "$E2E_GW1_IP" ] && outro=$E2E_GW2_IP
  ip -n "$E2E_NS" addr del "$outro/24" dev "$E2E_VETH_SRV" 2>/dev/null || true
  ip -n "$E2E_NS" addr replace "$dhcp_gw/24" dev "$E2E_VETH_SRV"
  parar_processo dhcp || true
  iniciar_processo dhcp "$E2E_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --interface="$E2E_VETH_SRV" --bind-interfaces --user=root --pid-file="$E2E_DIR/dhcp.pid" \
    --dhcp-leasefile="$E2E_DIR/dhcp.leases" --dhcp-authoritative --log-facility=- --log-dhcp \
    --dhcp-range="$E2E_CASA_IP,$E2E_CASA_IP,255.255.255.0,2m" --dhcp-option=option:router,"$dhcp_gw" \
    --dhcp-option=option:dns-server,"$dhcp_dns" --dhcp-option=option:T1,"$E2E_DHCP_RENOVACAO" \
    --dhcp-option=option:T2,$((E2E_DHCP_RENOVACAO * 3 / 2))
  esperar 10 "o servidor DHCP" bash -c "ip netns exec '$E2E_NS' ss -Hlun 'sport = :67' | grep -q ."
}

# Home's uplink without the rig's fixed addresses and routes, for a manager to configure.
entregar_enlace_ao_gerente() {
  ip addr flush dev "$E2E_VETH_CASA"
  ip -6 route flush dev "$E2E_VETH_CASA" 2>/dev/null || true
  ip route flush dev "$E2E_VETH_CASA" 2>/dev/null || true
}

# Home's default route as the lease gave it.
rota_do_lease() { ip -4 route show default | tem_linha "via $dhcp_gw dev $E2E_VETH_CASA "; }

# Home is dual-stack, as most are: the manager gives the uplink a fixed IPv6 address and route
# beside the lease, and before connecting IPv6 reaches the internet through them, so the probes
# of IPv6 in the clear test something.
ipv6_de_casa() { [ "$(origem_na_internet 6 1)" = "$E2E_CASA_IP6" ]; }

# What reached the far side in the clear, every witness summed; zerar_em_claro starts again.
em_claro() {
  local n
  n=$(no_servidor nft list counter inet vazamentos_roteador dns2 | awk '$1 == "packets" { print $2 }')
  echo $(($(vistos_em_claro | awk '{ print $2 + $4 + $6 }') + n))
}
zerar_em_claro() {
  zerar_vistos
  no_servidor nft reset counters table inet vazamentos_roteador >/dev/null
}

# Traffic reaches the far side from the tunnel's address, and the secret name resolves for a
# user through the tunnel's resolver.
pelo_tunel() {
  [ "$(origem_vista 1)" = "$ip_tunel" ] || return 1
  [ "$(como_usuario getent ahostsv4 "$E2E_NOME_SECRETO" 2>/dev/null | awk 'NR == 1 { print $1 }')" = "$E2E_LONGE_IP" ]
}

# medir_volta DESDE_MS DESCRIÇÃO [CONDIÇÃO...]: milliseconds from DESDE_MS to the start of the
# first look at which the condition (when given) and pelo_tunel both hold; fails after 30 s.
medir_volta() {
  local desde=$1 descricao=$2 inicio
  shift 2
  while [ $(($(agora_ms) - desde)) -lt 30000 ]; do
    inicio=$(agora_ms)
    if { [ $# = 0 ] || "$@" >/dev/null 2>&1; } && pelo_tunel; then
      echo $((inicio - desde))
      return 0
    fi
    sleep 0.05
  done
  falhar "$descricao: o tráfego e o DNS não voltaram pelo túnel em 30 s (o lado de lá vê '$(origem_vista)')"
}

# mediana N...: the middle value (the lower one of the two middle values for an even count).

# relatar GERENTE EVENTO N...: one line of figures, kept for the summary at the end.
E2E_FIGURAS=()
relatar() {
  local gerente=$1 evento=$2
  shift 2
  E2E_FIGURAS+=("$gerente: $evento -> túnel de novo: mediana $(mediana "$@") ms ($*)")
  registrar "${E2E_FIGURAS[-1]}"
}

# parar_sonda_e_conferir GERENTE: ends the probes that ran through the events and checks that
# the far side counted nothing from home in the clear, that the probes did reach it (through the
# tunnel, some of them) and that none arrived from home's own address.
parar_sonda_e_conferir() {
  parar_sonda
  local vistos pelo_tunel_n
  vistos=$(em_claro)
  [ "$vistos" = 0 ] || falhar "$1: o lado de lá viu $vistos pacotes em claro ($(vistos_em_claro))"
  pelo_tunel_n=$(grep -cx "$ip_tunel" "$E2E_DIR/sonda.respostas" || true)
  [ "$pelo_tunel_n" -gt 0 ] || falhar "$1: nenhuma sonda chegou ao lado de lá pelo túnel"
  grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "$1: uma sonda chegou ao lado de lá de $E2E_CASA_IP"
  E2E_FIGURAS+=("$1: pacotes em claro durante os eventos: $vistos ($pelo_tunel_n sondas pelo túnel)")
}

# The package installed, the group member signed in and connected through the tunnel, DNS by
# the mode in modo_dns; sets ip_tunel.
instalar_e_conectar() {
  instalar_deb "$deb" "o pacote"
  no_sistema useradd -m -G tangerina -s /bin/sh "$E2E_USUARIO"
  saida=$(entrar_na_conta) || falhar "entrar: $saida"
  saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
  contem "$saida" "Conectado\. Seu IP agora é brasileiro\." "conectar"
  ip_tunel=$(endereco_do_aparelho)
  [ -n "$ip_tunel" ] || falhar "o serviço não tem aparelho ativo para $E2E_EMAIL"
  conferir_conectado "conectado"
}

# remover_conectado QUEM VISTA...: connected again, then "apt-get remove" leaves the network and
# DNS as before connecting, and the manager's own view (what the command VISTA prints) as it was.
remover_conectado() {
  local quem=$1 vista_antes
  shift
  vista_antes=$("$@")
  rede_antes=$(foto_da_rede)
  dns_antes=$(foto_do_dns)
  saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
  conferir_conectado "conectado de novo"
  no_sistema env DEBIAN_FRONTEND=noninteractive apt-get remove -y tangerina >>"$E2E_DIR/dpkg.log" 2>&1 ||
    falhar "apt-get remove: $(tail -n 20 "$E2E_DIR/dpkg.log")"
  conferir_como_antes "depois de remover"
  [ "$("$@")" = "$vista_antes" ] || falhar "a vista $quem mudou:
$(diff <(echo "$vista_antes") <("$@") || true)"
}

# ----- power cycles: the machine shut down and booted again, disk kept, /run and the kernel new

# desligar_sistema: a shutdown inside (every service stopped as at a real one, the daemon's own
# stop included), waited for until systemd is gone, then home's kernel as a power cycle leaves
# it: no firewall table, no link or route a program made, and the uplink down, with neither
# address nor route, until the next boot brings it up (ligar_enlace_no_boot).
desligar_sistema() {
  local unshare n
  unshare=$(pid_de sistema) || falhar "o sistema não está de pé"
  parar_processo diario || true
  no_sistema systemctl poweroff --no-block >/dev/null 2>&1 || true
  for ((n = 0; n < 600; n++)); do
    case "$(estado_do_processo "$unshare")" in '' | Z) break ;; esac
    sleep 0.05
  done
  case "$(estado_do_processo "$unshare")" in
    '' | Z) ;;
    *) registrar "o systemd não desligou em 30 s; corto a energia" && kill -TERM "$unshare" ;;
  esac
  esquecer_processo sistema
  wait "$unshare" 2>/dev/null || true
  parar_extra
  E2E_SISTEMA_PID=
  nft flush ruleset
  ip link del wg-tg 2>/dev/null || true
  ip link set "$E2E_VETH_CASA" down
  ip addr flush dev "$E2E_VETH_CASA"
  ip route flush dev "$E2E_VETH_CASA" 2>/dev/null || true
  ip -6 route flush dev "$E2E_VETH_CASA" 2>/dev/null || true
}

# ligar_enlace_no_boot: a unit of the machine inside that brings the uplink up at every boot as
# a distribution's networking does (after network-pre.target, before network-online.target),
# with the rig's addresses and routes, and leaves in /run/tangerina-teste-enlace.ms the moment
# (milliseconds since the epoch) it put the link up. Also lets the test's default target start
# the daemon, as multi-user.target does on a real machine.
ligar_enlace_no_boot() {
  no_sistema sh -c 'cat >/etc/systemd/system/tangerina-teste-enlace.service' <<FIM
[Unit]
Description=Enlace de casa do teste
Wants=network-pre.target
After=network-pre.target
Before=network.target network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -ec 'date +%%s%%3N >/run/tangerina-teste-enlace.ms; ip link set $E2E_VETH_CASA up; ip addr replace $E2E_CASA_IP/24 dev $E2E_VETH_CASA; ip route replace default via $E2E_SRV_IP dev $E2E_VETH_CASA; ip addr replace $E2E_CASA_IP6/64 dev $E2E_VETH_CASA nodad; ip -6 route replace default via $E2E_SRV_IP6 dev $E2E_VETH_CASA'

[Install]
WantedBy=tangerina-teste.target
FIM
  no_sistema systemctl daemon-reload
  no_sistema systemctl add-wants tangerina-teste.target tangerina-teste-enlace.service tangerinad.service >/dev/null 2>&1 ||
    falhar "pôr o enlace e o daemon no alvo do teste"
}
# When the last boot put the uplink up (milliseconds since the epoch; the clock is shared).
enlace_subiu_ms() { no_sistema cat /run/tangerina-teste-enlace.ms 2>/dev/null; }

# ajustar_sistema LINHA...: the daemon's settings file inside, one "Chave=valor" a line.
ajustar_sistema() { printf '%s\n' "$@" | no_sistema sh -c 'cat >/etc/tangerinad.conf'; }
