#!/usr/bin/env bash
# tangerina-fora under a real systemd (arrancar.sh), with the built .deb installed: the package's
# slice is active with the service, the unit's exposure is reported, and connected through the
# rig's real tunnel an excluded curl reaches the internet with home's address (IPv4 and IPv6)
# from a transient scope in the slice while a plain one shows the tunnel's, also after a flush of
# the ruleset and while home moves to another network and back; after desconectar the command
# simply runs, and with BloqueioSempre=sim it keeps its network while a plain curl has none.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/fora.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"

na_caixa "$@"

etapa "o systemd como PID 1 num namespace, o pacote instalado"
arrancar_sistema
preparar_pacote_e_rede
iniciar_internet
iniciar_segundo_enlace
no_sistema sh -c "rm -f /etc/resolv.conf && printf 'nameserver %s\n' $E2E_SRV_IP >/etc/resolv.conf"
instalar_deb "$deb" "o pacote"
[ "$(no_sistema systemctl is-active tangerinad)" = active ] || falhar "o serviço não ficou ativo"
[ "$(no_sistema systemctl is-active tangerina-fora.slice)" = active ] || falhar "a fatia tangerina-fora.slice não está ativa"
seguranca=$(no_sistema systemd-analyze security --no-pager tangerinad 2>&1 | tail -n 1)
registrar "$seguranca"
no_sistema useradd -m -G tangerina -s /bin/sh "$E2E_USUARIO"

origem_comum() {
  local alvo=$E2E_INTERNET_IP
  [ "$1" = 6 ] && alvo="[$E2E_INTERNET_IP6]"
  como_usuario curl -s "-$1" --max-time 2 "http://$alvo:$E2E_ECO_PORTA/" | tr -d '\n' || true
}

etapa "desligado: o comando roda num escopo da fatia"
# Started from the session, as a user's shell would start it: a unit's cgroup of the machine.
contem "$(como_usuario cat /proc/self/cgroup)" "^0::$E2E_SESSAO\$" "um comando comum fora da sessão"
escopo=$(fora cat /proc/self/cgroup)
grep -q '^0::/tangerina\.slice/tangerina-fora\.slice/tangerina-fora-[0-9]*\.scope$' <<<"$escopo" || falhar "fora de um escopo da fatia: $escopo"
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "desligado, o programa de fora não teve rede"

etapa "conectado: fora sai pela casa, o resto pelo túnel"
saida=$(entrar_na_conta) || falhar "entrar: $saida"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
ip_tunel=$(endereco_do_aparelho)
esperar_origem "$ip_tunel" 20 || falhar "conectado: o lado de lá não viu $ip_tunel"
[ "$(origem_comum 4)" = "$ip_tunel" ] || falhar "o curl comum não saiu pelo túnel: '$(origem_comum 4)'"
visto=$(origem_de_fora 4)
[ "$visto" = "$E2E_CASA_IP" ] || falhar "o curl de fora apareceu como '$visto' ($(no_sistema journalctl -u tangerinad -n 20 --no-pager))"
visto=$(origem_de_fora 6)
[ "$visto" = "$E2E_CASA_IP6" ] || falhar "o curl de fora por IPv6 apareceu como '$visto'"
[ -z "$(origem_comum 6)" ] || falhar "conectado, o IPv6 comum saiu"

etapa "um firewall que esvazia o ruleset"
fora_depois_de_um_flush

etapa "a casa muda de rede, IPv4 e IPv6"
ip route replace default via "$E2E_SRV2_IP" dev "$E2E_VETH_CASA2"
ip -6 route replace default via "$E2E_SRV2_IP6" dev "$E2E_VETH_CASA2"
fora_pela_rede_nova() { [ "$(origem_de_fora 4)" = "$E2E_CASA2_IP" ] && [ "$(origem_de_fora 6)" = "$E2E_CASA2_IP6" ]; }
esperar 20 "a exclusão seguir a casa para a rede nova" fora_pela_rede_nova
esperar_origem "$ip_tunel" 20 || falhar "na rede nova, o túnel não voltou"
[ -z "$(origem_comum 6)" ] || falhar "na rede nova, o IPv6 comum saiu"
ip route replace default via "$E2E_SRV_IP" dev "$E2E_VETH_CASA"
ip -6 route replace default via "$E2E_SRV_IP6" dev "$E2E_VETH_CASA"
fora_pela_rede_de_antes() { [ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] && [ "$(origem_de_fora 6)" = "$E2E_CASA_IP6" ]; }
esperar 20 "a exclusão voltar com a casa à rede de antes" fora_pela_rede_de_antes

etapa "desconectar"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "desconectado, o programa de fora não teve rede"
ip rule | tem_linha "lookup 26223" && falhar "sobrou a regra de roteamento da exclusão: $(ip rule)"

etapa "bloqueio sempre (systemctl reload): só o programa de fora tem rede"
ajustar_sistema "BloqueioSempre=sim" "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
esperar 15 "o bloqueio" bloqueio_presente
sem_rede_comum() { [ -z "$(origem_comum 4)" ]; }
esperar 10 "o curl comum ficar sem rede" sem_rede_comum
[ "$(origem_de_fora 4)" = "$E2E_CASA_IP" ] || falhar "bloqueado, o programa de fora ficou sem rede"
[ "$(origem_de_fora 6)" = "$E2E_CASA_IP6" ] || falhar "bloqueado, o programa de fora ficou sem IPv6"

echo "systemd: tangerina-fora sob o systemd passou ($seguranca)"
