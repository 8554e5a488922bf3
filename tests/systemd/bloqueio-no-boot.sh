#!/usr/bin/env bash
# The early-boot unit under a real systemd (booted as PID 1 in namespaces, arrancar.sh) with the
# package installed: enabled for sysinit.target and ordered before network-pre.target; without
# the rules file it is skipped and leaves no table; with it, nft loads the file; without nft it
# logs and succeeds. The unit never ends failed, so it can never fail a boot.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/bloqueio-no-boot.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"
UNIDADE=tangerina-bloqueio-no-boot.service
ARQUIVO=/etc/tangerina/bloqueio-no-boot.nft

na_caixa "$@"

etapa "o systemd como PID 1 num namespace"
arrancar_sistema
iniciar_no_sistema diario-boot journalctl -f -n all -o cat -u "$UNIDADE"

etapa "instalar o pacote"
pacote_construido
instalar_deb "$deb" "o pacote"
[ "$(no_sistema systemctl is-enabled "$UNIDADE")" = enabled ] || falhar "a unidade do boot não ficou habilitada"
contem "$(no_sistema systemctl show -p WantedBy --value "$UNIDADE")" "sysinit.target" "pedida pelo sysinit.target"
contem "$(no_sistema systemctl show -p Before --value "$UNIDADE")" "network-pre.target" "antes do network-pre.target"
contem "$(no_sistema systemctl show -p Wants --value "$UNIDADE")" "network-pre.target" "puxa o network-pre.target"
# The daemon, started by the package, has no rules of its own while disconnected.
no_sistema nft delete table inet tangerina 2>/dev/null || true

# terminou_bem: the last run of the unit ended, and not as a failure.
terminou_bem() {
  [ "$(no_sistema systemctl show -p Result --value "$UNIDADE")" = success ] &&
    [ "$(no_sistema systemctl is-failed "$UNIDADE" || true)" != failed ]
}
diario() { no_sistema journalctl -o cat -u "$UNIDADE" --no-pager 2>/dev/null || true; }

etapa "sem o arquivo: pulada, sem tabela"
no_sistema rm -f "$ARQUIVO"
no_sistema systemctl start "$UNIDADE"
[ "$(no_sistema systemctl show -p ConditionResult --value "$UNIDADE")" = no ] || falhar "a condição não pulou a unidade"
terminou_bem || falhar "a unidade sem arquivo terminou mal"
tabela_nossa && falhar "sem arquivo apareceu a tabela"

etapa "com o arquivo: o nft carrega as regras"
no_sistema sh -c "mkdir -p -m 0700 /etc/tangerina && cat >$ARQUIVO" <<'FIM'
# Regras de teste no formato do arquivo do serviço.
add table inet tangerina
delete table inet tangerina
table inet tangerina {
	chain saida {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
	}
}
FIM
no_sistema systemctl start "$UNIDADE"
terminou_bem || falhar "a unidade com arquivo terminou mal: $(diario)"
tabela_nossa || falhar "a unidade não carregou a tabela"
no_sistema nft delete table inet tangerina

etapa "sem o nft: registra e segue"
no_sistema mv /usr/sbin/nft /usr/sbin/nft.escondido
no_sistema systemctl start "$UNIDADE"
no_sistema mv /usr/sbin/nft.escondido /usr/sbin/nft
terminou_bem || falhar "sem nft a unidade terminou mal: $(diario)"
# The forked child logs the failed exec itself; journald may read it after the start returns.
diz_que_falta_o_nft() { diario | grep -E -q "/usr/sbin/nft.*(missing|No such file)"; }
esperar 10 "o registro diz que falta o nft" diz_que_falta_o_nft
tabela_nossa && falhar "sem nft apareceu a tabela"

echo "systemd: a unidade do bloqueio no boot passou"
