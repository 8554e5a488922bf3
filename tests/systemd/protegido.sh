#!/usr/bin/env bash
# Protected from boot to shutdown, under a real systemd (booted as PID 1 in namespaces,
# arrancar.sh) with the package installed, the settings in /etc/tangerinad.conf inside, and the
# far side counting what reaches it from home in the clear from before the first boot on. A
# reboot is a shutdown inside and a new boot over the same disk, with /run and home's kernel new
# and the uplink brought up by the machine's own networking unit, after network-pre.target.
#   (a) BloqueioSempre=sim, written before the reboot: blocked from the first packet on the
#       uplink (the early-boot unit loads the rules the daemon wrote); entrar, servidores and
#       conectar work while blocked; desconectar blocks again; BloqueioSempre=nao and
#       "systemctl reload" give the network back.
#   (b) connected, "systemctl restart", then an upgrade to a higher version of the package:
#       the table never leaves the kernel, nothing in the clear, connected again after each.
#   (c) ConectarAoIniciar=sim and a reboot: connected with no client command, nothing in the
#       clear before.
#   (d) "apt-get remove" while connected, without and with BloqueioSempre: the machine as
#       before (no table, no wg-tg, routes and DNS as they were).
# Prints the figures the documentation quotes.
# Exits 77 (skipped) when this machine cannot boot systemd in a namespace.
# Run as root: tests/systemd/protegido.sh (E2E_BUILD names the build directory, E2E_PACOTE where scripts/pacote put the package).
set -euo pipefail
source "$(dirname "$0")/../e2e/rede.sh"
source "$(dirname "$0")/sistema.sh"

na_caixa "$@"

modo_dns="resolv.conf direto"
# The table in the kernel and no tunnel; and that, with the client saying blocked.
bloqueado_no_kernel() { bloqueio_presente && ! ip link show wg-tg >/dev/null 2>&1; }
bloqueado_sem_tunel() { bloqueado_no_kernel && diz_bloqueado; }
sem_tabela() { ! bloqueio_presente; }
tunel_carrega() { [ "$(origem_na_internet 4 0.5)" = "$ip_tunel" ]; }
ativo() { [ "$(no_sistema systemctl is-active tangerinad)" = active ]; }

# The early-boot unit loaded its rules (nft exited 0: the unit itself succeeds either way) and
# had ended when the unit that brings the uplink up started, by systemd's own clock.
regras_antes_do_enlace() {
  local quando=$1 regras enlace
  [ "$(no_sistema systemctl show -p ExecMainStatus --value tangerina-bloqueio-no-boot.service)" = 0 ] ||
    falhar "$quando: a unidade do boot não carregou as regras: $(no_sistema journalctl -b -o cat -u tangerina-bloqueio-no-boot --no-pager | tail -n 5)"
  regras=$(no_sistema systemctl show -p ExecMainExitTimestampMonotonic --value tangerina-bloqueio-no-boot.service)
  enlace=$(no_sistema systemctl show -p ExecMainStartTimestampMonotonic --value tangerina-teste-enlace.service)
  [ "${regras:-0}" -gt 0 ] && [ "$regras" -le "${enlace:-0}" ] ||
    falhar "$quando: o enlace subiu (${enlace} µs) antes das regras do boot (${regras} µs)"
}

# A second build of the package with a higher version, as an upgrade brings: the same files.
pacote_mais_novo() {
  local dir=$E2E_DIR/pacote-novo versao
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  versao=$(sed -n 's/^Version: //p' "$dir/DEBIAN/control")
  sed -i "s/^Version: .*/Version: ${versao}+teste1/" "$dir/DEBIAN/control"
  dpkg-deb -b "$dir" "$E2E_DIR/tangerina-novo.deb" >/dev/null || falhar "montar o pacote mais novo"
  echo "${versao}+teste1"
}

# Looks for the tunnel in the background from before a boot, until it carries traffic to the
# internet: the moment it first did goes to $E2E_DIR/tunel.ms.
iniciar_espera_do_tunel() {
  rm -f "$E2E_DIR/tunel.ms"
  (
    until tunel_carrega; do sleep 0.02; done
    agora_ms >"$E2E_DIR/tunel.ms"
  ) &
  lembrar_processo espera-do-tunel "$!"
}

# reiniciar_o_sistema: shut down, then probes from before the boot, and the boot. Sets boot_ms
# (when systemd was started).
reiniciar_o_sistema() {
  desligar_sistema
  zerar_vistos
  iniciar_sonda
  iniciar_rajada
  [ -n "${ip_tunel:-}" ] && iniciar_espera_do_tunel
  boot_ms=$(agora_ms)
  arrancar_sistema
}

for programa in tangerina tangerinad; do
  [ -x "$E2E_BUILD/cmd/$programa/$programa" ] || falhar "falta $E2E_BUILD/cmd/$programa/$programa"
done
command -v nft >/dev/null || falhar "falta o nft (pacote nftables; scripts/setup o instala)"
pacote_construido
versao_nova=$(pacote_mais_novo)

etapa "o lado de lá conta o que chega em claro, desde antes do primeiro boot"
iniciar_rede
iniciar_servidor_wg
iniciar_dns
iniciar_eco
iniciar_servico_na_internet
iniciar_internet
iniciar_dns_de_casa
preparar_casa
sondar_internet
[ "$(vistos_em_claro | awk '$2 > 0 && $4 > 0 && $6 > 0 { print "sim" }')" = sim ] ||
  falhar "a contagem do lado de lá não viu as sondas em claro: $(vistos_em_claro)"

etapa "primeiro boot: o pacote, BloqueioSempre=sim, e o daemon escreve as regras do boot"
arrancar_sistema
copiar_para_o_sistema "$E2E_DIR/servico.pem" /etc/ssl/certs/tangerina-servico-local.pem
no_sistema openssl rehash /etc/ssl/certs 2>/dev/null || falhar "openssl rehash /etc/ssl/certs no sistema"
no_sistema sh -c "rm -f /etc/resolv.conf && printf 'nameserver %s\n' $E2E_SRV_IP >/etc/resolv.conf"
instalar_deb "$deb" "o pacote"
no_sistema useradd -m -G tangerina -s /bin/sh "$E2E_USUARIO"
ligar_enlace_no_boot
ajustar_sistema "BloqueioSempre=sim" "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
esperar 5 "o bloqueio com BloqueioSempre=sim" bloqueado_sem_tunel
esperar 5 "as regras do boot escritas pelo daemon" no_sistema test -s /etc/tangerina/bloqueio-no-boot.nft

etapa "(a) reboot com BloqueioSempre=sim: bloqueado desde o primeiro pacote no enlace"
reiniciar_o_sistema
[ "$(no_sistema systemctl show -p ConditionResult --value tangerina-bloqueio-no-boot.service)" = yes ] ||
  falhar "a unidade do boot não rodou"
enlace=$(enlace_subiu_ms) || falhar "o enlace não subiu no boot"
regras_antes_do_enlace "(a)"
esperar 15 "o daemon ativo depois do boot" ativo
esperar 5 "bloqueado depois do boot" bloqueado_sem_tunel
sleep 1
parar_rajada
parar_sonda
nada_visto || falhar "(a) do boot em diante o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "(a) uma sonda saiu em claro no boot"
conferir_bloqueado "(a) depois do boot"

etapa "(a) entrar, servidores e conectar bloqueado"
saida=$(entrar_na_conta) || falhar "entrar bloqueado: $saida"
contem "$saida" "Pronto, você entrou como $E2E_EMAIL\." "entrar bloqueado"
saida=$(tangerina servidores 2>&1) || falhar "servidores bloqueado: $saida"
contem "$saida" "br1" "servidores bloqueado"
saida=$(tangerina conectar 2>&1) || falhar "conectar bloqueado: $saida"
contem "$saida" "Conectado\. Seu IP agora é brasileiro\." "conectar bloqueado"
ip_tunel=$(endereco_do_aparelho)
[ -n "$ip_tunel" ] || falhar "o serviço não tem aparelho ativo para $E2E_EMAIL"
conferir_conectado "(a) conectado"

etapa "(a) desconectar: bloqueado de novo"
iniciar_vigia_da_tabela
inicio=$(agora_ms)
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
ate_bloqueado=$(medir_ate "$inicio" 5 "bloqueado depois de desconectar" bloqueado_no_kernel)
diz_bloqueado || falhar "desconectado com BloqueioSempre=sim, o status não diz bloqueado"
parar_vigia_da_tabela "(a) ao desconectar"
conferir_bloqueado "(a) depois de desconectar"

etapa "(a) BloqueioSempre=nao e systemctl reload: a rede de volta"
ajustar_sistema "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
esperar 5 "a tabela sair com BloqueioSempre=nao" sem_tabela
[ "$(origem_na_internet 4)" = "$E2E_CASA_IP" ] || falhar "(a) sem o bloqueio a internet IPv4 não vê casa"
[ "$(origem_na_internet 6)" = "$E2E_CASA_IP6" ] || falhar "(a) sem o bloqueio a internet IPv6 não vê casa"
dns_de_casa_responde udp || falhar "(a) sem o bloqueio o resolvedor de casa não responde"
no_sistema test ! -e /etc/tangerina/bloqueio-no-boot.nft || falhar "(a) sem ajuste de bloqueio ficaram as regras do boot"

etapa "(b) conectado: systemctl restart e a atualização do pacote, sem nada em claro"
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_conectado "(b) conectado"
# Outside the tunnel through the restart and the upgrade: neither may end it or bring it inside.
iniciar_programa_de_fora
zerar_vistos
iniciar_sonda
iniciar_rajada
iniciar_vigia_da_tabela
inicio=$(agora_ms)
no_sistema systemctl restart tangerinad
reinicio_conectado=$(medir_ate "$inicio" 30 "(b) conectado depois do restart" diz_conectado)
reinicio_tunel=$(medir_ate "$inicio" 30 "(b) o túnel carregando depois do restart" tunel_carrega)
conferir_conectado "(b) depois do restart"
inicio=$(agora_ms)
instalar_deb "$E2E_DIR/tangerina-novo.deb" "o pacote mais novo"
atualizacao_conectado=$(medir_ate "$inicio" 30 "(b) conectado depois da atualização" diz_conectado)
atualizacao_tunel=$(medir_ate "$inicio" 30 "(b) o túnel carregando depois da atualização" tunel_carrega)
[ "$(no_sistema dpkg-query -W -f '${Version}' tangerina)" = "$versao_nova" ] || falhar "(b) a atualização não instalou $versao_nova"
conferir_conectado "(b) depois da atualização"
parar_vigia_da_tabela "(b) no restart e na atualização"
parar_rajada
parar_sonda
em_claro_b=$(vistos_em_claro | awk '{ print $2 + $4 + $6 }')
nada_visto || falhar "(b) no restart e na atualização o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "(b) uma sonda saiu em claro"
grep -qx "$ip_tunel" "$E2E_DIR/sonda.respostas" || falhar "(b) nenhuma sonda passou pelo túnel"
conferir_programa_de_fora

etapa "(c) ConectarAoIniciar=sim e reboot: conectado sem comando, nada em claro antes"
ajustar_sistema "ConectarAoIniciar=sim" "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
esperar 5 "as regras do boot com ConectarAoIniciar=sim" no_sistema test -s /etc/tangerina/bloqueio-no-boot.nft
diz_conectado || falhar "(c) o reload tirou a conexão"
reiniciar_o_sistema
enlace=$(enlace_subiu_ms) || falhar "(c) o enlace não subiu no boot"
regras_antes_do_enlace "(c)"
esperar 60 "(c) o túnel carregando depois do boot" test -s "$E2E_DIR/tunel.ms"
esquecer_processo espera-do-tunel
enlace_tunel=$(($(cat "$E2E_DIR/tunel.ms") - enlace))
boot_tunel=$(($(cat "$E2E_DIR/tunel.ms") - boot_ms))
conferir_conectado "(c) depois do boot"
parar_rajada
parar_sonda
nada_visto || falhar "(c) do boot à conexão o lado de lá viu pacotes de casa em claro: $(vistos_em_claro)"
grep -qx "$E2E_CASA_IP" "$E2E_DIR/sonda.respostas" && falhar "(c) uma sonda saiu em claro no boot"

etapa "(d) apt-get remove conectado, sem BloqueioSempre"
ajustar_sistema "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
saida=$(tangerina desconectar 2>&1) || falhar "desconectar: $saida"
esperar 5 "sem a tabela depois de desconectar" sem_tabela
rede_antes=$(foto_da_rede)
dns_antes=$(foto_do_dns)
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_conectado "(d) conectado"
no_sistema env DEBIAN_FRONTEND=noninteractive apt-get remove -y tangerina >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "apt-get remove: $(tail -n 20 "$E2E_DIR/dpkg.log")"
conferir_como_antes "(d) depois de remover, sem BloqueioSempre"

etapa "(d) apt-get remove conectado, com BloqueioSempre"
instalar_deb "$E2E_DIR/tangerina-novo.deb" "o pacote de novo"
ajustar_sistema "BloqueioSempre=sim" "Api=$E2E_API"
no_sistema systemctl reload tangerinad || falhar "systemctl reload tangerinad"
esperar 5 "bloqueado com BloqueioSempre=sim" bloqueado_sem_tunel
saida=$(tangerina conectar 2>&1) || falhar "conectar: $saida"
conferir_conectado "(d) conectado com BloqueioSempre"
no_sistema env DEBIAN_FRONTEND=noninteractive apt-get remove -y tangerina >>"$E2E_DIR/dpkg.log" 2>&1 ||
  falhar "apt-get remove: $(tail -n 20 "$E2E_DIR/dpkg.log")"
conferir_como_antes "(d) depois de remover, com BloqueioSempre"

registrar "MEDIDAS: pacotes em claro no restart e na atualização: $em_claro_b;" \
  "restart -> conectado $reinicio_conectado ms (-> túnel carregando $reinicio_tunel ms);" \
  "do início do dpkg -i da atualização -> conectado $atualizacao_conectado ms (-> túnel $atualizacao_tunel ms);" \
  "no boot, enlace de pé -> túnel carregando $enlace_tunel ms (do início do systemd: $boot_tunel ms);" \
  "desconectar -> bloqueado $ate_bloqueado ms (BloqueioSempre=sim)"
echo "systemd: protegido do boot ao desligamento passou (enlace -> túnel $enlace_tunel ms; restart -> conectado $reinicio_conectado ms)"
