# shellcheck shell=bash
# The end-to-end rig, sourced by the runs in this directory and by scripts/demo.
#
# Everything runs inside the sandbox (tests/caixa/caixa): its network namespace is "home" (the
# computer the user sits at, with the overlay over /etc and its own /run, so the daemon may
# rewrite /etc/resolv.conf and /var/run/wireguard stays private), and one namespace made here is
# "server": the far end of a veth pair, with a userspace WireGuard server, dnsmasq as the
# tunnel's resolver, the address echo and the stand-in of the service's API.
#
#   home  veth-casa 10.77.0.2/24 ──── veth-srv 10.77.0.1/24  server
#         default via 10.77.0.1                               API https://10.77.0.1:8443
#                                                              WireGuard 10.77.0.1:51820
#                                                              tunnel 10.78.0.1/24, DNS there
#                                                              "far side" 10.79.0.1 (echo :8080,
#                                                              segredo.tangerina.teste)
#
# Every process is started by iniciar_processo and stopped by parar_tudo through its own
# process id, newest first; parar_tudo runs on exit, failure, Ctrl-C and SIGTERM. Each process
# also gets SIGKILL if this shell dies without cleaning up (setpriv --pdeathsig), and the
# namespaces and /run vanish with the sandbox, so nothing outlives the run.
#
# Usage from a run script:
#   source "$(dirname "$0")/rede.sh"
#   na_caixa "$@"            # re-runs the script inside the sandbox when not there yet
#   iniciar_tudo             # network, WireGuard server, DNS, echo, API
#   ...checks...             # parar_tudo runs by itself at the end

E2E_RAIZ=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${E2E_BUILD:=$E2E_RAIZ/build/teste}"
E2E_DIR=/run/tangerina-e2e

E2E_NS=tg-servidor
E2E_VETH_CASA=veth-casa
E2E_VETH_SRV=veth-srv
E2E_CASA_IP=10.77.0.2
E2E_SRV_IP=10.77.0.1
E2E_WG_PORTA=51820
E2E_WG_SRV=wgs-tangerina
E2E_REDE_TUNEL=10.78.0.0/24
E2E_TUNEL_SRV_IP=10.78.0.1
E2E_LONGE_IP=10.79.0.1
E2E_CASA_IP6=2001:db8:77::2
E2E_SRV_IP6=2001:db8:77::1
E2E_ECO_PORTA=8080
E2E_NOME_SECRETO=segredo.tangerina.teste
E2E_API_PORTA=8443
E2E_API="https://$E2E_SRV_IP:$E2E_API_PORTA"
# The service on an address of the internet beyond the server (iniciar_servico_na_internet),
# outside every local network, so that while the machine is blocked only the rule for the
# service's own addresses lets it through; and its name, which only home's own resolver knows
# (iniciar_dns_de_casa), as the real one is reached: a client told to use the name needs a
# lookup before the first call.
E2E_API_NA_INTERNET_IP=198.51.100.43
E2E_NOME_DA_API=api.tangerina.teste

E2E_PIDS=()
E2E_NOMES=()
E2E_MONTAGENS=()

# Re-runs the calling script inside the sandbox, as root, unless already there.
# usar_outro_daemon FILE: E2E_BUILD becomes the same build with another daemon program (a bench
# that compares two versions of the daemon on one rig).
usar_outro_daemon() {
  local d
  mkdir -p "$E2E_DIR/build/cmd/tangerinad"
  for d in "$E2E_BUILD"/*; do [ "$(basename "$d")" = cmd ] || ln -sfn "$d" "$E2E_DIR/build/$(basename "$d")"; done
  for d in "$E2E_BUILD"/cmd/*; do [ "$(basename "$d")" = tangerinad ] || ln -sfn "$d" "$E2E_DIR/build/cmd/$(basename "$d")"; done
  ln -sfn "$1" "$E2E_DIR/build/cmd/tangerinad/tangerinad"
  E2E_BUILD="$E2E_DIR/build"
}

na_caixa() {
  if [ -n "${E2E_NA_CAIXA:-}" ]; then
    exigir_caixa
    trap parar_tudo EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mkdir -p "$E2E_DIR"
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "e2e: precisa rodar como root (os namespaces e a caixa exigem)" >&2
    exit 1
  fi
  # A cgroup2 subtree of the run's own: the daemon makes the exclusion's cgroup there.
  E2E_NA_CAIXA=1 CAIXA_CGROUP=sim exec "$E2E_RAIZ/tests/caixa/caixa" bash "$0" "$@"
}

# Refuses to touch anything unless /etc is the sandbox's overlay and /run its own tmpfs: a
# mistake here must never change the host's network or files.
exigir_caixa() {
  if [ "$(findmnt -n -o FSTYPE /etc)" != overlay ] || [ "$(findmnt -n -o FSTYPE /run)" != tmpfs ] ||
    [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
    echo "e2e: fora da caixa; recuso mexer na rede ou em /etc" >&2
    exit 1
  fi
}

registrar() { printf 'e2e: %s\n' "$*" >&2; }
etapa() { printf '\ne2e: === %s\n' "$*" >&2; }
mediana() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# tem_linha [GREP OPTIONS] PATTERN: whether standard input has a matching line. Used at the end of
# pipes instead of `grep -q`, which stops reading at the first match: under pipefail the writer
# would then die of SIGPIPE and turn a match into a failure.
tem_linha() { grep "$@" >/dev/null; }
falhar() {
  printf 'e2e: FALHOU: %s\n' "$*" >&2
  exit 1
}

# esperar SEGUNDOS DESCRIÇÃO COMANDO...: polls the command until it succeeds.
esperar() {
  local limite=$1 descricao=$2
  shift 2
  local fim=$((SECONDS + limite))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$fim" ]; then
      falhar "esperei ${limite}s por: $descricao"
    fi
    sleep 0.05
  done
}

# iniciar_processo NOME NAMESPACE|"" COMANDO...: starts in the background, output to
# $E2E_DIR/NOME.log, and remembers its pid for parar_tudo.
iniciar_processo() {
  local nome=$1 ns=$2
  shift 2
  local prefixo=()
  [ -n "$ns" ] && prefixo=(ip netns exec "$ns")
  "${prefixo[@]}" setpriv --pdeathsig KILL -- "$@" >>"$E2E_DIR/$nome.log" 2>&1 </dev/null &
  lembrar_processo "$nome" "$!"
}

# parar_processo NOME: stops one process started by iniciar_processo (TERM, then KILL).
parar_processo() {
  local i
  for i in "${!E2E_NOMES[@]}"; do
    if [ "${E2E_NOMES[$i]}" = "$1" ]; then
      parar_pid "${E2E_PIDS[$i]}"
      unset 'E2E_NOMES[i]' 'E2E_PIDS[i]'
      return 0
    fi
  done
  return 1
}

# lembrar_processo NOME PID: a process this run started by other means, stopped at the end too.
lembrar_processo() {
  E2E_PIDS+=("$2")
  E2E_NOMES+=("$1")
}

# parar_laco NOME: a background loop of this run that ends once $E2E_DIR/NOME.parar exists, told
# to stop and waited for; nothing when it is not running.
parar_laco() {
  local pid
  pid=$(pid_de "$1") || return 0
  touch "$E2E_DIR/$1.parar"
  wait "$pid" || true
  esquecer_processo "$1"
}

# Drops a process from the list without signalling it (it has ended or is being waited for).
esquecer_processo() {
  local i
  for i in "${!E2E_NOMES[@]}"; do
    if [ "${E2E_NOMES[$i]}" = "$1" ]; then
      unset 'E2E_NOMES[i]' 'E2E_PIDS[i]'
      return 0
    fi
  done
  return 1
}

pid_de() {
  local i
  for i in "${!E2E_NOMES[@]}"; do
    [ "${E2E_NOMES[$i]}" = "$1" ] && echo "${E2E_PIDS[$i]}" && return 0
  done
  return 1
}

parar_pid() {
  local pid=$1 n
  kill -0 "$pid" 2>/dev/null || {
    wait "$pid" 2>/dev/null || true
    return 0
  }
  kill -TERM "$pid" 2>/dev/null
  for ((n = 0; n < 60; n++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 0
}

# Stops every process this run started, newest first, then removes what it made. Best effort:
# each step runs whatever the one before did.
parar_tudo() {
  local status=$? i
  trap - EXIT INT TERM
  if [ "$status" != 0 ] && [ -n "${E2E_GUARDAR_LOGS:-}" ]; then
    mkdir -p "$E2E_GUARDAR_LOGS" && cp "$E2E_DIR"/*.log "$E2E_GUARDAR_LOGS"/ 2>/dev/null
  fi
  if [ "$status" != 0 ] && [ -n "${E2E_MOSTRAR_LOGS:-1}" ]; then
    for f in "$E2E_DIR"/*.log; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (últimas linhas)" >&2
      tail -n 25 "$f" >&2
    done
  fi
  local indices=("${!E2E_PIDS[@]}")
  for ((i = ${#indices[@]} - 1; i >= 0; i--)); do
    parar_pid "${E2E_PIDS[${indices[$i]}]}"
  done
  E2E_PIDS=()
  E2E_NOMES=()
  # A userspace WireGuard the daemon raised puts itself in the background and ends with its
  # interface; one still running is found by its id among the processes of this namespace.
  local meu_ns pid
  meu_ns=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x wireguard-go); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$meu_ns" ] && parar_pid "$pid"
  done
  if declare -F parar_extra >/dev/null; then parar_extra || true; fi
  for ((i = ${#E2E_MONTAGENS[@]} - 1; i >= 0; i--)); do umount "${E2E_MONTAGENS[$i]}" 2>/dev/null || true; done
  ip netns del "$E2E_NS" 2>/dev/null || true
  ip link del "$E2E_VETH_CASA" 2>/dev/null || true
  rm -rf "$E2E_DIR"
  exit "$status"
}

no_servidor() { ip netns exec "$E2E_NS" "$@"; }

iniciar_rede() {
  ip netns add "$E2E_NS"
  ip -n "$E2E_NS" link set lo up
  ip link add "$E2E_VETH_CASA" type veth peer name "$E2E_VETH_SRV" netns "$E2E_NS"
  ip addr add "$E2E_CASA_IP/24" dev "$E2E_VETH_CASA"
  ip link set "$E2E_VETH_CASA" up
  ip -n "$E2E_NS" addr add "$E2E_SRV_IP/24" dev "$E2E_VETH_SRV"
  ip -n "$E2E_NS" link set "$E2E_VETH_SRV" up
  # The "internet" beyond the server: reached from home only through the server.
  ip -n "$E2E_NS" addr add "$E2E_LONGE_IP/32" dev lo
  ip route add default via "$E2E_SRV_IP" dev "$E2E_VETH_CASA"
  # Home is dual-stack, as most are: IPv6 leaves through the same router unless stopped.
  ip addr add "$E2E_CASA_IP6/64" dev "$E2E_VETH_CASA" nodad
  ip -n "$E2E_NS" addr add "$E2E_SRV_IP6/64" dev "$E2E_VETH_SRV" nodad
  ip -6 route add default via "$E2E_SRV_IP6" dev "$E2E_VETH_CASA"
}

# A userspace WireGuard interface (the kernel here has none) whose control socket appears in
# /var/run/wireguard once it is ready.
iniciar_wireguard_go() {
  local nome=$1 ns=$2
  iniciar_processo "wireguard-go-$nome" "$ns" wireguard-go -f "$nome"
  esperar 10 "wireguard-go $nome" test -S "/var/run/wireguard/$nome.sock"
}

iniciar_servidor_wg() {
  (umask 077 && wg genkey >"$E2E_DIR/servidor.key")
  iniciar_wireguard_go "$E2E_WG_SRV" "$E2E_NS"
  no_servidor wg set "$E2E_WG_SRV" private-key "$E2E_DIR/servidor.key" listen-port "$E2E_WG_PORTA"
  ip -n "$E2E_NS" addr add "$E2E_TUNEL_SRV_IP/24" dev "$E2E_WG_SRV"
  ip -n "$E2E_NS" link set "$E2E_WG_SRV" up
}

# The tunnel's resolver: answers the secret name and nothing else, and only on the tunnel.
iniciar_dns() {
  iniciar_processo dnsmasq "$E2E_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$E2E_TUNEL_SRV_IP" --user=root --pid-file="$E2E_DIR/dnsmasq.pid" \
    --log-facility=- --log-queries --address="/$E2E_NOME_SECRETO/$E2E_LONGE_IP"
  esperar 10 "dnsmasq" bash -c "ip netns exec '$E2E_NS' ss -Hlun 'src $E2E_TUNEL_SRV_IP:53' | grep -q ."
}

iniciar_eco() {
  iniciar_processo eco-origem "$E2E_NS" "$E2E_BUILD/ferramentas/eco-origem/eco-origem" "$E2E_LONGE_IP" \
    "$E2E_ECO_PORTA" "$E2E_DIR/eco.pronto"
  esperar 10 "eco-origem" test -f "$E2E_DIR/eco.pronto"
}

# The stand-in API on the server's veth address, whose certificate home then trusts as an
# administrator adds a CA: into its own (overlay) hashed directory, which the client reads.
iniciar_servico() {
  iniciar_processo servico-local "$E2E_NS" "$E2E_BUILD/ferramentas/servico-local/servico-local" \
    --escutar "$E2E_SRV_IP" --porta "$E2E_API_PORTA" --certificado "$E2E_DIR/servico.pem" \
    --caixa-de-saida "$E2E_DIR/caixa-de-saida" --endpoint "$E2E_SRV_IP:$E2E_WG_PORTA" \
    --wg-interface "$E2E_WG_SRV" --rede-tunel "$E2E_REDE_TUNEL" --admin-token-arquivo "$E2E_DIR/admin.token" \
    --pronto "$E2E_DIR/servico.pronto" "$@"
  esperar 10 "servico-local" test -f "$E2E_DIR/servico.pronto"
  cp "$E2E_DIR/servico.pem" /etc/ssl/certs/tangerina-servico-local.pem
  openssl rehash /etc/ssl/certs 2>/dev/null || falhar "openssl rehash /etc/ssl/certs"
}

# The stand-in of the service at E2E_API_NA_INTERNET_IP, by that address and by its name, in
# place of iniciar_servico; E2E_API becomes that address.
iniciar_servico_na_internet() {
  ip -n "$E2E_NS" addr add "$E2E_API_NA_INTERNET_IP/32" dev lo
  E2E_API="https://$E2E_API_NA_INTERNET_IP:$E2E_API_PORTA"
  iniciar_servico --escutar "$E2E_API_NA_INTERNET_IP" --nome "$E2E_API_NA_INTERNET_IP" --nome "$E2E_NOME_DA_API"
}

# A second way out for home (another network the laptop may move to), through the same server
# namespace. It gets no default route: moving to it is the test's business.
E2E_VETH_CASA2=veth-casa2
E2E_VETH_SRV2=veth-srv2
E2E_CASA2_IP=10.76.0.2
E2E_SRV2_IP=10.76.0.1
E2E_CASA2_IP6=2001:db8:76::2
E2E_SRV2_IP6=2001:db8:76::1
iniciar_segundo_enlace() {
  ip link add "$E2E_VETH_CASA2" type veth peer name "$E2E_VETH_SRV2" netns "$E2E_NS"
  ip addr add "$E2E_CASA2_IP/24" dev "$E2E_VETH_CASA2"
  ip addr add "$E2E_CASA2_IP6/64" dev "$E2E_VETH_CASA2" nodad
  ip link set "$E2E_VETH_CASA2" up
  ip -n "$E2E_NS" addr add "$E2E_SRV2_IP/24" dev "$E2E_VETH_SRV2"
  ip -n "$E2E_NS" addr add "$E2E_SRV2_IP6/64" dev "$E2E_VETH_SRV2" nodad
  ip -n "$E2E_NS" link set "$E2E_VETH_SRV2" up
}

iniciar_tudo() {
  for programa in "$E2E_BUILD/ferramentas/servico-local/servico-local" "$E2E_BUILD/ferramentas/eco-origem/eco-origem"; do
    [ -x "$programa" ] || falhar "falta $programa (construa com scripts/construir servico-local eco-origem)"
  done
  iniciar_rede
  iniciar_servidor_wg
  iniciar_dns
  iniciar_eco
  iniciar_servico
}

# The source address the far side sees for a request from home (empty when unreachable).
origem_vista() { curl -s --max-time "${1:-2}" "http://$E2E_LONGE_IP:$E2E_ECO_PORTA/" | tr -d '\n' || true; }

# The newest login code "e-mailed" to an address.
ultimo_codigo() {
  grep -F "\"para\":\"$1\"" "$E2E_DIR/caixa-de-saida" 2>/dev/null | tail -n 1 |
    sed -n 's/.*"codigo":"\([0-9]\{6\}\)".*/\1/p' || true
}

# admin METODO CAMINHO [CORPO]: the stand-in's admin endpoints (scripted failures, clock).
admin() {
  curl -sf -X "$1" -H "X-Tangerina-Admin: $(cat "$E2E_DIR/admin.token")" ${3:+-d "$3"} "$E2E_API$2"
}

# Milliseconds since the epoch, for timings.
agora_ms() { date +%s%3N; }

# esperar_origem ESPERADO SEGUNDOS: polls the echo until it reports ESPERADO.
esperar_origem() {
  local esperado=$1 limite=$2 fim
  fim=$(($(agora_ms) + limite * 1000))
  while [ "$(agora_ms)" -lt "$fim" ]; do
    [ "$(origem_vista 1)" = "$esperado" ] && return 0
    sleep 0.01
  done
  return 1
}

# ----- home: the daemon, the user and the client

E2E_SOCKET=/run/tangerinad.sock
E2E_USUARIO=ana
E2E_EMAIL=ana@exemplo.com
E2E_CASA_USUARIO=$E2E_DIR/ana
# The checkout may sit where other users cannot enter (root's home is mode 0700), so the user
# runs a copy of the client that preparar_casa puts in this run's /run.
E2E_CLIENTE=$E2E_DIR/programas/tangerina
E2E_FORA=$E2E_DIR/programas/tangerina-fora

# The group the daemon gives its socket to, and an unprivileged member of it whose home lives
# in this run's /run. Both only exist in the sandbox's overlay of /etc.
preparar_casa() {
  groupadd -f tangerina
  id "$E2E_USUARIO" >/dev/null 2>&1 || useradd -M -d "$E2E_CASA_USUARIO" -G tangerina -s /bin/sh "$E2E_USUARIO"
  mkdir -p "$E2E_CASA_USUARIO"
  chown "$E2E_USUARIO:$E2E_USUARIO" "$E2E_CASA_USUARIO"
  chmod 700 "$E2E_CASA_USUARIO"
  chmod 755 "$E2E_DIR"
  install -d -m 755 "$(dirname "$E2E_CLIENTE")"
  install -m 755 "$E2E_BUILD/cmd/tangerina/tangerina" "$E2E_CLIENTE"
  [ ! -x "$E2E_BUILD/cmd/tangerina-fora/tangerina-fora" ] ||
    install -m 755 "$E2E_BUILD/cmd/tangerina-fora/tangerina-fora" "$E2E_FORA"
}

# The daemon as systemd would run it. Its log is appended
# to $E2E_DIR/tangerinad.log across restarts.
iniciar_daemon() {
  # E2E_PATH_DAEMON (optional) goes first, e.g. wrappers that time each command.
  iniciar_processo tangerinad "" env PATH="${E2E_PATH_DAEMON:+$E2E_PATH_DAEMON:}$PATH" \
    E2E_DIR="$E2E_DIR" \
    "$E2E_BUILD/cmd/tangerinad/tangerinad" -socket "$E2E_SOCKET"
  # Ready once it answers: a socket file alone may be the one a killed daemon left behind.
  esperar 15 "o daemon responder" "$E2E_BUILD/ferramentas/linha-unix/linha-unix" "$E2E_SOCKET" \
    '{"versao":1,"comando":"status"}'
}

# sinalizar_daemon SINAL: sends the signal to the daemon, waits for it to end (30 s at most)
# and leaves its exit status in E2E_SAIDA_DAEMON (128 + the signal's number when the signal
# killed it). Not to be called in a subshell: only this shell can wait for its children.
# The state letter of a process (R, S, Z...), or nothing once it is gone: bash may reap a
# finished child at any moment, so its /proc entry can vanish between two looks.
estado_do_processo() { awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || true; }

sinalizar_daemon() {
  local pid status=0 n estado
  pid=$(pid_de tangerinad) || falhar "o daemon não está rodando"
  kill "-$1" "$pid"
  for ((n = 0; n < 600; n++)); do
    estado=$(estado_do_processo "$pid")
    [ -n "$estado" ] && [ "$estado" != Z ] || break
    sleep 0.05
  done
  estado=$(estado_do_processo "$pid")
  if [ -n "$estado" ] && [ "$estado" != Z ]; then
    registrar "o daemon não terminou em 30 s depois de SIG$1; mando SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  esquecer_processo tangerinad
  wait "$pid" || status=$?
  E2E_SAIDA_DAEMON=$status
}

# The client as the unprivileged user, with a clean environment: only what a login shell has
# and the stand-in's address.
tangerina() {
  setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- \
    env -i HOME="$E2E_CASA_USUARIO" USER="$E2E_USUARIO" PATH=/usr/bin:/bin TANGERINA_API="${E2E_API_DO_CLIENTE:-$E2E_API}" \
    "$E2E_CLIENTE" "$@"
}

# fora [ARG...]: tangerina-fora as the user, with the clean environment of `tangerina`.
fora() {
  setpriv --reuid "$E2E_USUARIO" --regid "$E2E_USUARIO" --init-groups -- \
    env -i HOME="$E2E_CASA_USUARIO" USER="$E2E_USUARIO" PATH=/usr/bin:/bin "$E2E_FORA" "$@"
}

# entrar_na_conta: "tangerina entrar", typing the e-mail and then the code from the outbox.
entrar_na_conta() {
  local fifo=$E2E_DIR/entrada codigo pid status=0
  rm -f "$fifo"
  mkfifo -m 600 "$fifo"
  chown "$E2E_USUARIO" "$fifo"
  tangerina entrar "$@" <"$fifo" >"$E2E_DIR/entrar.saida" 2>&1 &
  pid=$!
  exec 3>"$fifo"
  local antes
  antes=$(grep -c . "$E2E_DIR/caixa-de-saida" 2>/dev/null || true)
  printf '%s\n' "$E2E_EMAIL" >&3
  esperar 15 "o código na caixa de saída" bash -c "[ \"\$(grep -c . '$E2E_DIR/caixa-de-saida' 2>/dev/null)\" -gt ${antes:-0} ]"
  codigo=$(ultimo_codigo "$E2E_EMAIL")
  # Typed the way people do, with a blank in the middle.
  printf '%s %s\n' "${codigo:0:3}" "${codigo:3}" >&3
  exec 3>&-
  wait "$pid" || status=$?
  rm -f "$fifo"
  cat "$E2E_DIR/entrar.saida"
  return "$status"
}

# The tunnel address the stand-in gave this computer.
endereco_do_aparelho() {
  admin GET /_admin/aparelhos | tr '{' '\n' | grep -F "\"email\":\"$E2E_EMAIL\"" | grep -F '"status":"ativo"' |
    sed -n 's/.*"endereco":"\([0-9.]*\)".*/\1/p' | head -n 1 || true
}

# Signs in and connects as the user, then waits until the far side sees the tunnel's address
# (left in ip_tunel) and names resolve through it.
entrar_e_conectar() {
  local saida
  saida=$(entrar_na_conta) || falhar "entrar: $saida"
  saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
  ip_tunel=$(endereco_do_aparelho)
  esperar_origem "$ip_tunel" 20 || falhar "conectar: o lado de lá não viu $ip_tunel"
  esperar_nome "conectado"
}

# Routes and addresses that must come back exactly as they were.
foto_da_rede() {
  ip -4 route show table all
  echo ---
  ip -4 rule show
  echo ---
  ip -br link | awk '{ print $1 }' | sort
}

# linha_unix LINHA: one raw request to the daemon; the answer on stdout, "ms=N" on stderr.
linha_unix() { "$E2E_BUILD/ferramentas/linha-unix/linha-unix" "$E2E_SOCKET" "$1"; }
# The daemon's situation, as its status answer gives it.
situacao() { linha_unix '{"versao":1,"comando":"status"}' 2>/dev/null | sed -n 's/.*"situacao":"\([^"]*\)".*/\1/p'; }
# The voluntary context switches of every thread of a process, added up: each is a wake-up.
# Involuntary ones are preemptions, which count how busy the machine is, not the process.
trocas_de_contexto() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}
ocioso() { # ocioso PID SEGUNDOS: wake-ups over that idle time
  local antes
  antes=$(trocas_de_contexto "$1")
  sleep "$2"
  echo $(($(trocas_de_contexto "$1") - antes))
}
linhas_no_log() { grep -c -- "$1" "$E2E_DIR/tangerinad.log" || true; }

# The secret name through the tunnel's resolver, retried briefly: the first query may race the
# WireGuard handshake.
esperar_nome() {
  local quando=$1 resolvido="" n
  for ((n = 0; n < 50; n++)); do
    resolvido=$(getent ahostsv4 "$E2E_NOME_SECRETO" 2>/dev/null | awk 'NR == 1 { print $1 }' || true)
    if [ "$resolvido" = "$E2E_LONGE_IP" ]; then
      [ "$n" = 0 ] || registrar "$quando: o nome só resolveu na tentativa $((n + 1))"
      return 0
    fi
    sleep 0.1
  done
  falhar "$quando: $E2E_NOME_SECRETO não resolveu pelo túnel (deu '$resolvido'; /etc/resolv.conf: $(tr '\n' ' ' </etc/resolv.conf))"
}
# The daemon reconnects on a task of its own after start-up; it says "conectado" once the
# whole bring-up, DNS included, is done.
esperar_conectado() {
  esperar 30 "$1: o daemon voltar a conectado" bash -c \
    "'$E2E_BUILD/ferramentas/linha-unix/linha-unix' '$E2E_SOCKET' '{\"versao\":1,\"comando\":\"status\"}' 2>/dev/null | grep -q '\"situacao\":\"conectado\"'"
}

# ----- resolvconf mode: Debian's classic resolvconf, only inside the sandbox

# The package file, fetched once with apt-get into the build directory. Installing it on the
# machine would take over the machine's own /etc/resolv.conf, so it is never installed: the
# sandbox gets its programs instead (preparar_resolvconf). Runs outside the sandbox, where the
# network is. Prints the path, or nothing when it cannot be had.
obter_resolvconf() {
  local cache=$E2E_BUILD/e2e-cache deb
  deb=$(ls "$cache"/resolvconf_*_all.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    mkdir -p "$cache"
    (cd "$cache" && { apt-get download resolvconf >/dev/null 2>&1 ||
      { apt-get update >/dev/null 2>&1 && apt-get download resolvconf >/dev/null 2>&1; }; }) || true
    deb=$(ls "$cache"/resolvconf_*_all.deb 2>/dev/null | head -n 1 || true)
  fi
  echo "$deb"
}

# systemd-resolved's package file at exactly the version of the installed systemd (the two share
# libsystemd-shared, so no other version installs beside it), fetched once with apt-get into the
# build directory and only ever installed inside a sandbox. Runs outside the sandbox, where the
# network is. Prints the path, or nothing when it cannot be had.
obter_systemd_resolved() {
  local cache=$E2E_BUILD/e2e-cache versao deb=""
  versao=$(dpkg-query -W -f '${Version}' libsystemd-shared 2>/dev/null || true)
  if [ -n "$versao" ]; then
    local nome="systemd-resolved_${versao//:/%3a}_*.deb"
    deb=$(compgen -G "$cache/$nome" | head -n 1 || true)
    if [ -z "$deb" ]; then
      mkdir -p "$cache"
      (cd "$cache" && { apt-get download "systemd-resolved=$versao" >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get download "systemd-resolved=$versao" >/dev/null 2>&1; }; }) || true
      deb=$(compgen -G "$cache/$nome" | head -n 1 || true)
    fi
  fi
  echo "$deb"
}

# Puts resolvconf where its scripts expect it: /etc/resolvconf in the sandbox's /etc overlay,
# the programs in an overlay over /usr made here (writes land in this run's /run), its run
# directory in the sandbox's /run. Home's network contributes its own record, and
# /etc/resolv.conf becomes the link to resolvconf's file, as the package's installation does.
preparar_resolvconf() {
  local deb=$1 pacote=$E2E_DIR/resolvconf-pacote
  [ -f "$deb" ] || falhar "sem o pacote do resolvconf"
  mkdir -p "$pacote" "$E2E_DIR/usr-cima" "$E2E_DIR/usr-trabalho"
  dpkg-deb -x "$deb" "$pacote"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$E2E_DIR/usr-cima,workdir=$E2E_DIR/usr-trabalho" /usr
  E2E_MONTAGENS+=(/usr)
  cp -a "$pacote/lib/resolvconf" /usr/lib/resolvconf
  cp -a "$pacote/sbin/resolvconf" /usr/sbin/resolvconf
  rm -rf /etc/resolvconf
  cp -a "$pacote/etc/resolvconf" /etc/resolvconf
  mkdir -p /run/resolvconf/interface
  touch /run/resolvconf/enable-updates
  ln -sfn /run/resolvconf/resolv.conf /etc/resolv.conf
  printf 'nameserver %s\n' "$E2E_SRV_IP" | /usr/sbin/resolvconf -a "$E2E_VETH_CASA.inet"
  grep -q "nameserver $E2E_SRV_IP" /etc/resolv.conf || falhar "o resolvconf não montou /etc/resolv.conf"
}

# ----- systemd-resolved mode: the real resolver, only inside the sandbox

# The home's own resolver, on the server's veth address (a private one, as a home router's is):
# it answers the secret name with an address of the home network, so a test can tell the home's
# answer from the tunnel's. It answers on port 53 and, as a resolver offering DNS over TLS or
# QUIC does, on 853 (plain DNS there: what matters is whether the packets get through). It also
# knows the service's name (E2E_NOME_DA_API), as the internet's DNS knows the real one's.
E2E_RESPOSTA_DE_CASA=10.77.0.99
iniciar_dns_de_casa() {
  local porta nome
  for porta in 53 853; do
    nome=dnsmasq-casa
    [ "$porta" = 53 ] || nome=dnsmasq-casa-$porta
    iniciar_processo "$nome" "$E2E_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
      --bind-interfaces --listen-address="$E2E_SRV_IP" --port="$porta" --user=root --pid-file="$E2E_DIR/$nome.pid" \
      --log-facility=- --log-queries --address="/$E2E_NOME_SECRETO/$E2E_RESPOSTA_DE_CASA" \
      --address="/$E2E_NOME_DA_API/$E2E_API_NA_INTERNET_IP"
    esperar 10 "$nome" bash -c "ip netns exec '$E2E_NS' ss -Hlun 'src $E2E_SRV_IP:$porta' | grep -q ."
  done
}

# ----- leaks: what reaches the far side from home in the clear

# The internet beyond the server, on documentation addresses (no rule of home treats them as
# local, unlike the 10.x ones above), each with an echo that tells the caller's address. A table
# in the server's namespace counts every packet that arrives over home's link (so not through
# the tunnel) for them or for home's own resolver: a leak, whatever the program or protocol.
E2E_INTERNET_IP=203.0.113.79
E2E_INTERNET_IP6=2001:db8:79::1
iniciar_internet() {
  ip -n "$E2E_NS" addr add "$E2E_INTERNET_IP/32" dev lo
  ip -n "$E2E_NS" addr add "$E2E_INTERNET_IP6/128" dev lo nodad
  no_servidor nft -f - <<FIM
table inet vazamentos {
	counter internet4 { }
	counter internet6 { }
	counter dns_de_casa { }
	chain chegada {
		type filter hook prerouting priority raw; policy accept;
		iifname "$E2E_VETH_SRV" ip daddr $E2E_INTERNET_IP counter name "internet4"
		iifname "$E2E_VETH_SRV" ip6 daddr $E2E_INTERNET_IP6 counter name "internet6"
		iifname "$E2E_VETH_SRV" ip daddr $E2E_SRV_IP meta l4proto { tcp, udp } th dport { 53, 853 } counter name "dns_de_casa"
	}
}
FIM
  local v ip
  for v in 4 6; do
    ip=$E2E_INTERNET_IP
    [ "$v" = 6 ] && ip=$E2E_INTERNET_IP6
    iniciar_processo "eco-internet$v" "$E2E_NS" "$E2E_BUILD/ferramentas/eco-origem/eco-origem" "$ip" \
      "$E2E_ECO_PORTA" "$E2E_DIR/eco-internet$v.pronto"
    esperar 10 "eco-origem em $ip" test -f "$E2E_DIR/eco-internet$v.pronto"
  done
}

# origem_na_internet 4|6 [SEGUNDOS]: the source address the internet's echo sees (empty: none).
origem_na_internet() {
  local alvo=$E2E_INTERNET_IP
  [ "$1" = 6 ] && alvo="[$E2E_INTERNET_IP6]"
  curl -s "-$1" --max-time "${2:-2}" "http://$alvo:$E2E_ECO_PORTA/" | tr -d '\n' || true
}

# dns_de_casa_responde udp|tcp [PORTA]: a question for the secret name straight to home's
# resolver (port 53 unless told), bypassing /etc/resolv.conf; true when an answer came back.
dns_de_casa_responde() {
  local consulta='\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07segredo\x09tangerina\x05teste\x00\x00\x01\x00\x01'
  # Over TCP the message goes after its length (41 bytes).
  [ "$1" = tcp ] && consulta='\x00\x29'$consulta
  timeout 2 bash -c 'exec 3<>"$1" && printf "$2" >&3 && [ "$(head -c 2 <&3 | wc -c)" = 2 ]' _ \
    "/dev/$1/$E2E_SRV_IP/${2:-53}" "$consulta" 2>/dev/null
}

# One of each: TCP and UDP to the internet in IPv4 and IPv6, DNS to home's resolver by UDP and
# TCP on port 53 and on 853 (DNS over TLS and over QUIC).
sondar_internet() {
  origem_na_internet 4 1 >/dev/null
  origem_na_internet 6 1 >/dev/null
  (echo sonda >"/dev/udp/$E2E_INTERNET_IP/9") 2>/dev/null || true
  (echo sonda >"/dev/udp/$E2E_INTERNET_IP6/9") 2>/dev/null || true
  local transporte porta
  for porta in 53 853; do
    for transporte in udp tcp; do dns_de_casa_responde "$transporte" "$porta" || true; done
  done
}

# What the far side counted from home in the clear, "internet4 N internet6 N dns_de_casa N";
# zerar_vistos starts the count again; nada_visto holds while every count is 0.
vistos_em_claro() {
  no_servidor nft list counters table inet vazamentos |
    awk '$1 == "counter" { n = $2 } $1 == "packets" { printf "%s %s ", n, $2 }'
}
zerar_vistos() { no_servidor nft reset counters table inet vazamentos >/dev/null; }
nada_visto() { [ "$(vistos_em_claro | awk '{ print $2 + $4 + $6 }')" = 0 ]; }

# Whether home's kernel holds the daemon's firewall table.
bloqueio_presente() { nft list tables inet | tem_linha -x 'table inet tangerina'; }

# Kills the daemon's userspace WireGuard for wg-tg (of this namespace, found by its id), as a
# crash of it would; false when there is none.
matar_wireguard_da_casa() {
  local meu_ns pid achou=1
  meu_ns=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x wireguard-go); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$meu_ns" ] || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" | tem_linha -w wg-tg || continue
    kill -KILL "$pid" && achou=0
  done
  return "$achou"
}

# Probes without pause, in the background, until parar_sonda: what the IPv4 echo answered
# meanwhile goes to $E2E_DIR/sonda.respostas, one line per try.
iniciar_sonda() {
  rm -f "$E2E_DIR/sonda.parar" "$E2E_DIR/sonda.respostas"
  (
    while [ ! -e "$E2E_DIR/sonda.parar" ]; do
      sondar_internet
      { origem_na_internet 4 0.5; echo; } >>"$E2E_DIR/sonda.respostas"
      sleep 0.02
    done
  ) &
  lembrar_processo sonda "$!"
}
parar_sonda() { parar_laco sonda; }

# A datagram to the internet by IPv4 and by IPv6 every 10 ms or so, in the background,
# until parar_rajada: the windows of a boot or of a daemon's restart can be shorter than one
# round of iniciar_sonda. Only bash's own redirections, no program started per datagram; what
# reaches the far side in the clear is counted by its witness.
iniciar_rajada() {
  rm -f "$E2E_DIR/rajada.parar"
  (
    exec 2>/dev/null
    exec {pausa}<> <(:)
    while [ ! -e "$E2E_DIR/rajada.parar" ]; do
      echo rajada >"/dev/udp/$E2E_INTERNET_IP/9" || true
      echo rajada >"/dev/udp/$E2E_INTERNET_IP6/9" || true
      read -r -t 0.01 -u "$pausa" || true
    done
  ) &
  lembrar_processo rajada "$!"
}
parar_rajada() { parar_laco rajada; }

# A real systemd-resolved for home, with the system bus it needs, as a distribution sets it up:
# its files in an overlay over /usr made here, its user in the sandbox's /etc, the home's
# resolver as its global server, /etc/resolv.conf the link to its stub file. /run/systemd/resolve
# is left for resolved to make: it refuses one that root made.
E2E_RESOLVED=
preparar_resolved() {
  local deb=$1 pacote=$E2E_DIR/resolved-pacote
  [ -f "$deb" ] || falhar "sem o pacote do systemd-resolved"
  mkdir -p "$pacote" "$E2E_DIR/usr-cima" "$E2E_DIR/usr-trabalho"
  dpkg-deb -x "$deb" "$pacote"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$E2E_DIR/usr-cima,workdir=$E2E_DIR/usr-trabalho" /usr
  E2E_MONTAGENS+=(/usr)
  cp -a "$pacote/usr/." /usr/
  E2E_RESOLVED=$pacote/lib/systemd/systemd-resolved
  getent passwd systemd-resolve >/dev/null ||
    useradd --system --no-create-home --home-dir / --shell /usr/sbin/nologin systemd-resolve
  mkdir -p /etc/systemd /run/dbus /run/systemd
  printf '[Resolve]\nDNS=%s\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\n' "$E2E_SRV_IP" >/etc/systemd/resolved.conf
  iniciar_processo dbus-daemon "" dbus-daemon --system --nofork --nopidfile
  esperar 10 "o barramento do sistema" test -S /run/dbus/system_bus_socket
  iniciar_resolved
  ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
}

# Starts systemd-resolved (directly: it needs no systemd as PID 1) and waits until it owns its
# name on the bus and its stub answers.
iniciar_resolved() {
  iniciar_processo systemd-resolved "" "$E2E_RESOLVED"
  esperar 15 "o systemd-resolved no barramento" busctl --system status org.freedesktop.resolve1
  esperar 10 "o stub do systemd-resolved" test -s /run/systemd/resolve/stub-resolv.conf
}

# ----- always protected: the settings, the blocked policy and the gaps between daemons

# escrever_ajustes LINHA...: the daemon's settings file, one "Chave=valor" a line (read at its
# start and on SIGHUP).
escrever_ajustes() { printf '%s\n' "$@" >/etc/tangerinad.conf; }

# Whether the client, as the user, says the machine is blocked.
diz_bloqueado() { tangerina status --json 2>/dev/null | tem_linha -F '"bloqueado":true'; }

# medir_ate DESDE_MS SEGUNDOS DESCRIÇÃO COMANDO...: milliseconds from DESDE_MS to the end of the
# first run of the command that succeeds; fails after SEGUNDOS.
medir_ate() {
  local desde=$1 limite=$2 descricao=$3
  shift 3
  until "$@" >/dev/null 2>&1; do
    [ $(($(agora_ms) - desde)) -lt $((limite * 1000)) ] || falhar "esperei ${limite}s por: $descricao"
    sleep 0.01
  done
  echo $(($(agora_ms) - desde))
}

# A look at home's kernel every 10 ms, in the background, until parar_vigia_da_tabela: every
# look that found no table of ours goes to $E2E_DIR/tabela.ausente as the time it was made.
iniciar_vigia_da_tabela() {
  rm -f "$E2E_DIR/vigia-da-tabela.parar" "$E2E_DIR/tabela.ausente"
  touch "$E2E_DIR/tabela.ausente"
  (
    while [ ! -e "$E2E_DIR/vigia-da-tabela.parar" ]; do
      bloqueio_presente || agora_ms >>"$E2E_DIR/tabela.ausente"
      sleep 0.01
    done
  ) &
  lembrar_processo vigia-da-tabela "$!"
}
# parar_vigia_da_tabela QUANDO: ends the looks; fails when any of them found no table.
parar_vigia_da_tabela() {
  pid_de vigia-da-tabela >/dev/null || return 0
  parar_laco vigia-da-tabela
  [ ! -s "$E2E_DIR/tabela.ausente" ] ||
    falhar "$1: a tabela sumiu do kernel em $(grep -c . "$E2E_DIR/tabela.ausente") olhadas (de $(head -n 1 "$E2E_DIR/tabela.ausente") a $(tail -n 1 "$E2E_DIR/tabela.ausente") ms)"
}

# Nothing from home gets out but to the local networks: no answer from the internet by IPv4 or
# IPv6, none from home's resolver on 53 or 853 by UDP or TCP to a program's plain question, and
# the far side counted none of it. QUANDO names the moment in the message.
conferir_bloqueado() {
  local quando=$1 transporte porta
  zerar_vistos
  [ -z "$(origem_na_internet 4 1)" ] || falhar "$quando: bloqueado, a internet IPv4 viu casa"
  [ -z "$(origem_na_internet 6 1)" ] || falhar "$quando: bloqueado, a internet IPv6 viu casa"
  for porta in 53 853; do
    for transporte in udp tcp; do
      dns_de_casa_responde "$transporte" "$porta" &&
        falhar "$quando: bloqueado, o resolvedor de casa respondeu por $transporte na porta $porta"
    done
  done
  sondar_internet
  nada_visto || falhar "$quando: bloqueado, o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
}

# ----- programs outside the tunnel

# origem_de_fora 4|6: what the internet's echo sees from an excluded curl (empty: nothing).
origem_de_fora() {
  local alvo=$E2E_INTERNET_IP
  [ "$1" = 6 ] && alvo="[$E2E_INTERNET_IP6]"
  fora curl -s "-$1" --max-time 2 "http://$alvo:$E2E_ECO_PORTA/" | tr -d '\n' || true
}

# Connected, another program flushes the whole ruleset: within 15 s an excluded curl leaves by
# home again, and the rest still goes through the tunnel.
fora_depois_de_um_flush() {
  nft flush ruleset
  fora_pela_casa() { [ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ]; }
  esperar 15 "a exclusão voltar depois do flush" fora_pela_casa
  [ "$(origem_na_internet 4)" = "$ip_tunel" ] || falhar "depois do flush, o curl comum não saiu pelo túnel"
}

# ----- a program outside the tunnel beside the run

# The internet's other address, with an echo of its own: what the program outside the tunnel
# talks to, which the leak counters above (E2E_INTERNET_IP and home's resolver) never count.
E2E_FORA_IP=203.0.113.80

# Starts an excluded loop as the user (through `fora`, so the daemon must be answering) that asks
# that echo for its source address every 0.3 s until the run ends: every check after it runs with
# a program outside the tunnel beside. Each answer (empty: none) is a line of its log.
iniciar_programa_de_fora() {
  ip -n "$E2E_NS" addr add "$E2E_FORA_IP/32" dev lo
  iniciar_processo eco-fora "$E2E_NS" "$E2E_BUILD/ferramentas/eco-origem/eco-origem" "$E2E_FORA_IP" \
    "$E2E_ECO_PORTA" "$E2E_DIR/eco-fora.pronto"
  esperar 10 "eco-origem em $E2E_FORA_IP" test -f "$E2E_DIR/eco-fora.pronto"
  fora sh -c 'while :; do curl -s --max-time 1 "$1" | tr -d "\n"; echo; sleep 0.3; done' _ \
    "http://$E2E_FORA_IP:$E2E_ECO_PORTA/" >"$E2E_DIR/programa-de-fora.log" 2>&1 </dev/null &
  lembrar_processo programa-de-fora "$!"
  esperar 5 "o programa de fora ao lado responder" grep -q . "$E2E_DIR/programa-de-fora.log"
}

# What the program beside saw, in the log; fails unless it is still running and got answers by
# home's own addresses (whatever network home is on). Some answers may come by the tunnel's
# address and be no leak: a tunnel raised by another program (the comparison with wg-quick)
# knows nothing of the exclusion, and while our table is put back after a flush its packets go
# unmarked for a moment. No answer while the network moves is expected too.
conferir_programa_de_fora() {
  local pid vistos
  pid=$(pid_de programa-de-fora) || falhar "o programa de fora ao lado não foi iniciado"
  kill -0 "$pid" 2>/dev/null || falhar "o programa de fora ao lado parou: $(tail -n 5 "$E2E_DIR/programa-de-fora.log")"
  vistos=$(awk -v tunel="${E2E_REDE_TUNEL%0/24}" '
    /^[0-9.]+$/ && index($0, tunel) != 1 { c++; next }
    index($0, tunel) == 1 { t++; next }
    $0 == "" { n++; next }
    { o++; if (o == 1) outra = $0 }
    END { printf "%d pela casa, %d pelo túnel, %d sem resposta, %d outras linhas%s", c, t, n, o, o ? " (" outra ")" : "" }
  ' "$E2E_DIR/programa-de-fora.log")
  registrar "o programa de fora ao lado: $vistos"
  [[ $vistos != "0 pela casa"* ]] || falhar "o programa de fora ao lado nunca saiu pela casa: $vistos"
}
