#!/usr/bin/env bash
# The completion script offers the commands, the options and, after --servidor, the server
# codes from the first column of `tangerina servidores` (a stand-in program here).
set -euo pipefail
script=$1
# shellcheck source=SCRIPTDIR/servidores-falsos.sh
source "$(dirname "${BASH_SOURCE[0]}")/servidores-falsos.sh"
# shellcheck disable=SC1090
source "$script"

completar() {  # completar WORD... (the last one is being typed)
  COMP_WORDS=(tangerina "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _tangerina
  echo "${COMPREPLY[*]}"
}
falhas=0
espera() {  # espera EXPECTED WORD...
  local obtido
  obtido=$(completar "${@:2}")
  if [ "$obtido" = "$1" ]; then echo "ok: tangerina ${*:2}<TAB> -> $obtido"; else
    echo "FALHOU: tangerina ${*:2}<TAB> -> '$obtido', esperava '$1'"
    falhas=$((falhas + 1))
  fi
}
espera "entrar conectar desconectar status eventos servidores sair ajuda" ""
espera "--json" "eventos" "--j"
espera "desconectar" "des"
espera "--json" "status" "--j"
espera "--json --ajuda --help --servidor" "conectar" "--"
espera "br1 br3" "conectar" "--servidor" ""
espera "br3" "conectar" "--servidor" "br3"
espera "" "status" ""
[ "$falhas" = 0 ]
