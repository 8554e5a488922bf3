#!/usr/bin/env bash
# What membership of the group "tangerina" grants is said where an administrator looks before
# adding someone to it: a section of each man page and the README's install section.
# Usage: grupo.sh SOURCE_DIR
set -euo pipefail
raiz=$1
falhas=0
confere() {  # confere DESCRIPTION TEXT WORDS...
  local descricao=$1 texto=$2
  shift 2
  for palavra in "$@"; do
    if ! grep -qiF -- "$palavra" <<<"$texto"; then
      echo "FALHOU: $descricao não diz \"$palavra\""
      falhas=$((falhas + 1))
    fi
  done
}
secao_man() {  # secao_man FILE TITLE: the lines of the section, groff joined into plain words
  awk -v t=".SH $2" '$0 == t {dentro=1; next} /^\.SH /{dentro=0} dentro && !/^\./' "$1" | tr '\n' ' '
}
secao_readme() {  # secao_readme TITLE
  awk -v t="## $1" '$0 == t {dentro=1; next} /^## /{dentro=0} dentro' "$raiz/README.md" | tr '\n' ' '
}

confere "tangerina(1)" "$(secao_man "$raiz/empacotamento/man/tangerina.1" "O GRUPO TANGERINA")" \
  "servidor VPN" "resolvedor de DNS" "todos os usuários" "desconectar"
confere "tangerinad(8)" "$(secao_man "$raiz/empacotamento/man/tangerinad.8" "QUEM PODE PEDIR")" \
  "servidor VPN" "resolvedor de DNS" "todos os usuários" "desconectar"
confere "README" "$(secao_readme "Installing the package")" \
  "tangerina" "VPN server" "DNS resolver" "every user" "disconnect"
[ "$falhas" = 0 ] && echo "ok"
