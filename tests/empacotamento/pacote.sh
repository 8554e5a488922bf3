#!/usr/bin/env bash
# The Debian package that scripts/pacote built, checked for real inside the sandbox: control
# fields and file list, the units accepted by systemd-analyze, install (group, units, enablement,
# the settings as a conffile), removal keeping /etc/tangerina and changed settings, purge removing
# both and the units' enablement.
# Usage (as root, inside tests/caixa/caixa): pacote.sh PACKAGE_DIR
set -euo pipefail
# It installs and purges a package and deletes a group: never on the host itself.
if [ -z "${TANGERINA_CAIXA_BASE:-}" ] || [ "$(id -u)" != 0 ] || [ "$(findmnt -n -o FSTYPE /etc)" != overlay ]; then
  echo "pacote.sh: rode dentro de tests/caixa/caixa (instala e remove um pacote e um grupo)" >&2
  exit 1
fi
deb=$(compgen -G "$1/tangerina_*.deb" || true)
[ -n "$deb" ] || { echo "pacote.sh: nenhum pacote em $1 (bash scripts/pacote $1)" >&2; exit 1; }
trabalho=$(mktemp -d /tmp/tangerina-pacote.XXXXXX)
trap 'rm -rf "$trabalho"' EXIT
falhas=0
confere() {  # confere DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FALHOU: $1"; falhas=$((falhas + 1)); fi
}

depende=$(dpkg-deb -f "$deb" Depends)
confere "depende de iproute2 e wireguard-tools" grep -q 'iproute2' <<<"$depende"
confere "depende de wireguard-tools" grep -q 'wireguard-tools' <<<"$depende"
confere "depende da libcurl que o cliente abre sozinho" grep -qF 'libcurl4 (>= 7.85.0)' <<<"$depende"
confere "depende de libnftables1 (o firewall)" grep -q "libnftables1" <<<"$depende"
confere "recomenda wireguard-go e nftables" test "$(dpkg-deb -f "$deb" Recommends)" = "wireguard-go, nftables"
conteudo=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/tangerina ./usr/sbin/tangerinad ./lib/systemd/system/tangerinad.service \
         ./usr/lib/sysusers.d/tangerina.conf ./usr/share/bash-completion/completions/tangerina \
         ./usr/share/zsh/vendor-completions/_tangerina ./usr/share/fish/vendor_completions.d/tangerina.fish \
         ./usr/share/man/man1/tangerina.1.gz ./usr/share/man/man8/tangerinad.8.gz \
         ./usr/lib/NetworkManager/conf.d/tangerina.conf ./lib/systemd/system/tangerina-bloqueio-no-boot.service \
         ./usr/bin/tangerina-fora ./usr/share/man/man1/tangerina-fora.1.gz ./lib/systemd/system/tangerina-fora.slice \
         ./usr/share/bash-completion/completions/tangerina-fora ./usr/share/zsh/vendor-completions/_tangerina-fora \
         ./usr/share/fish/vendor_completions.d/tangerina-fora.fish \
         ./etc/tangerinad.conf; do
  confere "pacote contém $f" grep -qx "$f" <<<"$conteudo"
done
confere "scripts de manutenção presentes" test "$(dpkg-deb -I "$deb" | grep -cE ' (postinst|prerm|postrm) ')" = 3
confere "ajustes são conffile" test "$(dpkg-deb -I "$deb" conffiles)" = "/etc/tangerinad.conf"

# Install for real, with the system's directories behind overlays of this mount namespace.
for d in usr var; do
  mkdir -p "$trabalho/$d-cima" "$trabalho/$d-trab"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$trabalho/$d-cima,workdir=$trabalho/$d-trab" "/$d"
done
groupdel tangerina 2>/dev/null || true
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$trabalho/dpkg.log" 2>&1 || { cat "$trabalho/dpkg.log"; exit 1; }

confere "grupo tangerina criado" getent group tangerina
confere "unidade instalada" test -f /lib/systemd/system/tangerinad.service
confere "unidade habilitada para o multi-user" test -L /etc/systemd/system/multi-user.target.wants/tangerinad.service
confere "systemd-analyze aceita a unidade" systemd-analyze verify /lib/systemd/system/tangerinad.service
confere "unidade do boot habilitada" test -L /etc/systemd/system/sysinit.target.wants/tangerina-bloqueio-no-boot.service
confere "systemd-analyze aceita a unidade do boot" systemd-analyze verify /lib/systemd/system/tangerina-bloqueio-no-boot.service
confere "ajustes instalados como vêm, modo 0644" test "$(stat -c %a /etc/tangerinad.conf)" = 644

mkdir -p /etc/tangerina && echo chave >/etc/tangerina/privada.key
echo "BloqueioSempre=nao" >>/etc/tangerinad.conf
dpkg -r tangerina >>"$trabalho/dpkg.log" 2>&1
confere "remoção tira o programa" test ! -e /usr/sbin/tangerinad
confere "remoção tira a unidade" test ! -e /lib/systemd/system/tangerinad.service
confere "remoção tira a unidade do boot" test ! -e /lib/systemd/system/tangerina-bloqueio-no-boot.service
# Enablement is the administrator's setting, kept until a purge; the link leads nowhere now.
confere "nada da unidade do boot para o próximo boot" test ! -e /etc/systemd/system/sysinit.target.wants/tangerina-bloqueio-no-boot.service
confere "remoção guarda os ajustes mudados" grep -qx "BloqueioSempre=nao" /etc/tangerinad.conf
confere "remoção guarda /etc/tangerina" test -f /etc/tangerina/privada.key
confere "grupo continua depois da remoção" getent group tangerina
dpkg -P tangerina >>"$trabalho/dpkg.log" 2>&1
confere "purga apaga /etc/tangerina" test ! -e /etc/tangerina
confere "purga apaga os ajustes" test ! -e /etc/tangerinad.conf
for ligacao in multi-user.target.wants/tangerinad.service sysinit.target.wants/tangerina-bloqueio-no-boot.service; do
  confere "purga desfaz a habilitação ($ligacao)" test ! -L "/etc/systemd/system/$ligacao"
done

[ "$falhas" = 0 ] || { cat "$trabalho/dpkg.log"; exit 1; }
