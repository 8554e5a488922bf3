#!/usr/bin/env bash
# The zsh and fish completions made by the build: both files are there, parse, and offer every
# command of the help text, the long options, --servidor after conectar and the server codes
# after it (from a stand-in `tangerina servidores`), exactly as the bash completion does.
# Usage: completar-zsh-fish.sh TANGERINA DIRETÓRIO-DAS-COMPLETAÇÕES
set -euo pipefail
programa=$1
dir=$2
zsh_arquivo=$dir/_tangerina
fish_arquivo=$dir/tangerina.fish
falhas=0
confere() {  # confere DESCRIÇÃO OBTIDO ESPERADO
  if [ "$2" = "$3" ]; then echo "ok: $1 -> $2"; else
    echo "FALHOU: $1 -> '$2', esperava '$3'"
    falhas=$((falhas + 1))
  fi
}

# The commands as the help text lists them, which is fixed text: the completions must offer all.
comandos=$("$programa" --ajuda | sed -n '/^Comandos:/,/^$/p' | awk 'NF > 1 { print $1 }' | tr '\n' ' ')
comandos="${comandos}ajuda"
[ "$(wc -w <<<"$comandos")" -ge 7 ] || { echo "FALHOU: a ajuda não listou os comandos: $comandos"; exit 1; }

for f in "$zsh_arquivo" "$fish_arquivo"; do
  [ -s "$f" ] || { echo "FALHOU: falta $f"; exit 1; }
done
zsh -n "$zsh_arquivo" || { echo "FALHOU: zsh não aceita $zsh_arquivo"; exit 1; }
fish --no-execute "$fish_arquivo" || { echo "FALHOU: fish não aceita $fish_arquivo"; exit 1; }

# shellcheck source=SCRIPTDIR/servidores-falsos.sh
source "$(dirname "${BASH_SOURCE[0]}")/servidores-falsos.sh"

# fish completes a command line itself: the candidates, one a line, before a tab, in its own
# (sorted) order.
fish_completa() {
  fish --no-config -c "source $fish_arquivo; complete -C '$1'" | cut -f1 | tr '\n' ' ' | sed 's/ $//'
}
ordenado() { tr ' ' '\n' <<<"$1" | sort | tr '\n' ' ' | sed 's/ $//'; }
confere "fish: tangerina " "$(fish_completa 'tangerina ')" "$(ordenado "$comandos")"
confere "fish: tangerina des" "$(fish_completa 'tangerina des')" "desconectar"
confere "fish: tangerina status --" "$(fish_completa 'tangerina status --')" "--ajuda --help --json"
confere "fish: tangerina conectar --" "$(fish_completa 'tangerina conectar --')" "--ajuda --help --json --servidor"
confere "fish: tangerina conectar --servidor " "$(fish_completa 'tangerina conectar --servidor ')" "br1 br3"
confere "fish: tangerina status " "$(fish_completa 'tangerina status ')" ""
confere "fish: tangerina eventos --" "$(fish_completa 'tangerina eventos --')" "--ajuda --help --json"

# zsh's completion system needs a terminal; its two entry points are stood in for, and the
# function is run with the words of the command line as zsh would set them.
zsh_completa() {
  zsh -f -c '
    _describe() { local -a itens; itens=("${(@P)4}"); print -r -- ${itens%%:*}; }
    compadd() { print -r -- ${(P)2}; }
    words=(tangerina "$@"); CURRENT=$(( $# + 1 )); PREFIX=${@[-1]}
    source "$0"
  ' "$zsh_arquivo" "$@"
}
confere "zsh: tangerina " "$(zsh_completa '')" "$comandos"
confere "zsh: tangerina status --" "$(zsh_completa status --)" "--json --ajuda --help"
confere "zsh: tangerina conectar --" "$(zsh_completa conectar --)" "--json --ajuda --help --servidor"
confere "zsh: tangerina conectar --servidor " "$(zsh_completa conectar --servidor '')" "br1 br3"
confere "zsh: tangerina status " "$(zsh_completa status '')" ""
confere "zsh: tangerina eventos --" "$(zsh_completa eventos --)" "--json --ajuda --help"
[ "$falhas" = 0 ]
