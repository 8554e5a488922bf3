#!/usr/bin/env bash
# The tray program in a real desktop session under Xvfb, inside the sandbox: a session bus, a
# real tray host (xfce4-panel's status tray) and a real notification daemon (dunst), with
# screenshots taken and checked (the icon shows in the tray; a notification window appears
# when the tunnel dies); then, with a recording notification service and no tray host, the
# exact texts, the limit on how often, and the one notice that no tray is there. The daemon is
# the real service and request loop moved by hand (daemon-de-ensaio). Runs as root in the
# sandbox; the tray itself runs as an ordinary member of the group, as it must.
# Usage: caixa bandeja.sh BUILD_DIR SCREENSHOT_DIR
set -euo pipefail

build=$1
telas=$2
mkdir -p "$telas"
rm -f "$telas"/*.png

falhas=0
falhou() {
  echo "FALHOU: $*" >&2
  falhas=$((falhas + 1))
}

# Everything of this run stays in the sandbox: a private /tmp (X's sockets, the user's home).
mount -t tmpfs tmpfs /tmp
mkdir -m 1777 /tmp/.X11-unix
casa=/tmp/casa
usuario=tgbandeja
groupadd -f tangerina
id "$usuario" >/dev/null 2>&1 || useradd -M -N -g users -G tangerina -d "$casa" -s /bin/sh "$usuario"
mkdir -p "$casa/bin" "$casa/run"
# The build may sit where the user cannot enter (root's home): the programs go where it can.
cp "$build/cmd/tangerina-bandeja/tangerina-bandeja" "$build/tests/bandeja/notificacoes-gravadas" "$casa/bin/"
chown -R "$usuario:users" "$casa"
chmod 700 "$casa/run"

# The tray refuses root before it looks for a display.
if saida=$(DISPLAY= "$casa/bin/tangerina-bandeja" 2>&1); then
  falhou "a bandeja rodou como root"
elif [ "$saida" != "tangerina-bandeja: não rode como root; ele é para a sessão de quem usa a VPN" ]; then
  falhou "recusa de root: $saida"
fi

comandos=$casa/comandos
mkfifo -m 0666 "$comandos"
"$build/tests/bandeja/daemon-de-ensaio" /run/tangerinad.sock <"$comandos" >"$casa/daemon.log" 2>&1 &
daemon=$!
exec 3>"$comandos"
for _ in $(seq 100); do [ -S /run/tangerinad.sock ] && break; sleep 0.05; done

Xvfb :1 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X1 ] && break; sleep 0.05; done

# The panel's configuration: one panel at the top whose only plugin is the status tray.
mkdir -p "$casa/.config/xfce4/xfconf/xfce-perchannel-xml"
cat >"$casa/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
chown -R "$usuario:users" "$casa/.config"

# Runs a shell script as the user, in a session bus of its own, with the display.
como_usuario() {
  setpriv --reuid="$usuario" --regid=users --init-groups \
    env -i HOME="$casa" XDG_CONFIG_HOME="$casa/.config" XDG_RUNTIME_DIR="$casa/run" DISPLAY=:1 \
    PATH="$casa/bin:/usr/bin:/bin" LANG=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1 \
    dbus-run-session -- bash -euo pipefail -c "$1"
}

# Shared by both sessions: waiting for a bus name, taking a screenshot, moving the daemon.
funcoes='
nome_presente() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
esperar_nome() { for _ in $(seq 200); do nome_presente "$1" && return 0; sleep 0.1; done; return 1; }
tela() { xwd -root -silent | /usr/bin/convert xwd:- "$HOME/$1.png"; }
mover() { echo "$1" >'"$comandos"'; sleep 1.5; }
itens() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems 2>/dev/null | grep -c "string \"" || true
}
'

# ---- A real tray host and a real notification daemon ------------------------------------------
como_usuario "$funcoes"'
xfce4-panel --disable-wm-check >"$HOME/painel.log" 2>&1 &
esperar_nome org.kde.StatusNotifierWatcher || { echo "sem StatusNotifierWatcher" >&2; exit 1; }
dunst >"$HOME/dunst.log" 2>&1 &
esperar_nome org.freedesktop.Notifications || { echo "sem dunst" >&2; exit 1; }
sleep 2
tela vazio
tangerina-bandeja 2>"$HOME/bandeja1.err" &
bandeja=$!
for _ in $(seq 100); do [ "$(itens)" -ge 1 ] && break; sleep 0.1; done
echo "itens na bandeja: $(itens)" >"$HOME/itens.txt"
mover conectar
sleep 1
tela com-icone
grep VmRSS /proc/$bandeja/status >"$HOME/memoria.txt"
mover cair
tela notificacao
# Shown notifications reach the history once closed.
dunstctl close-all
sleep 0.5
dunstctl history >"$HOME/historico.json" 2>&1 || true
kill $bandeja
' || falhou "a sessão com bandeja e dunst"

cp "$casa"/*.png "$telas/" 2>/dev/null || true
grep -q "itens na bandeja: [1-9]" "$casa/itens.txt" || falhou "o item não se registrou no StatusNotifierWatcher: $(cat "$casa/itens.txt")"
# The panel is the top strip (32 pixels): with the item in it, it differs from the empty one.
diferentes() { /usr/bin/compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true; }
no_painel=$(diferentes "$telas/vazio.png" "$telas/com-icone.png" 800x32+0+0)
[ "${no_painel%%.*}" -ge 50 ] || falhou "o ícone não apareceu no painel ($no_painel pixels mudaram)"
# Below the panel nothing else should have changed before the notification.
fora_do_painel=$(diferentes "$telas/vazio.png" "$telas/com-icone.png" 800x560+0+40)
[ "${fora_do_painel%%.*}" -le 10 ] || falhou "a tela mudou fora do painel antes de qualquer aviso ($fora_do_painel)"
# dunst draws its window at the top right, under the panel.
na_direita=$(diferentes "$telas/com-icone.png" "$telas/notificacao.png" 400x300+400+0)
[ "${na_direita%%.*}" -ge 500 ] || falhou "nenhuma janela de notificação apareceu ($na_direita pixels mudaram)"
grep -q "A conexão caiu" "$casa/historico.json" || falhou "o dunst não mostrou o aviso: $(cat "$casa/historico.json")"
echo "tela: painel $no_painel pixels, notificação $na_direita pixels; bandeja $(cat "$casa/memoria.txt")"

# ---- The exact texts, with a recording service and no tray host ------------------------------
echo desconectar >&3
como_usuario "$funcoes"'
notificacoes-gravadas "$HOME/avisos.txt" &
esperar_nome org.freedesktop.Notifications || { echo "sem o gravador" >&2; exit 1; }
tangerina-bandeja 2>"$HOME/bandeja2.err" &
sleep 2
mover conectar
mover cair
mover religar
mover calar
mover voltar
mover desconectar
mover bloquear
mover parar
sleep 1
kill %2
' || falhou "a sessão com o gravador"
wait "$daemon" || falhou "o daemon de ensaio terminou mal: $(cat "$casa/daemon.log")"

esperados=$(printf '%s\n' \
  $'A conexão caiu\tO túnel caiu e estou subindo de novo; enquanto isso nada sai fora dele.' \
  $'Conexão de volta\tConectado a São Paulo 1.' \
  $'O servidor parou de responder\tA conexão segue protegida; aviso quando ele voltar.' \
  $'Rede bloqueada sem túnel\tNada sai sem a VPN. Conecte, ou desconecte para liberar a rede.' \
  $'O serviço do Tangerina parou\tSem ele a VPN não funciona; volto a acompanhar quando ele voltar.')
# The second "back" within the limit's window is not repeated.
if [ "$(cat "$casa/avisos.txt" 2>/dev/null)" != "$esperados" ]; then
  falhou "avisos gravados:"$'\n'"$(cat "$casa/avisos.txt" 2>/dev/null)"$'\n'"esperados:"$'\n'"$esperados"
fi
sem_bandeja="tangerina-bandeja: não há bandeja nesta sessão (ninguém atende org.kde.StatusNotifierWatcher); sigo só com as notificações"
[ "$(grep -cxF "$sem_bandeja" "$casa/bandeja2.err")" = 1 ] || falhou "o aviso de sem bandeja: $(cat "$casa/bandeja2.err")"

kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
if [ "$falhas" -gt 0 ]; then
  for f in painel.log dunst.log bandeja1.err bandeja2.err daemon.log; do echo "== $f" >&2; cat "$casa/$f" >&2 2>/dev/null || true; done
  exit 1
fi
echo "bandeja: ok"
