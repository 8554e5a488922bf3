# bash completion for tangerina-fora: its own options, then the command and that command's own
# completion, as for sudo or env.
_tangerina_fora() {
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* || ${COMP_WORDS[i]} == -- ]]; then
      [[ ${COMP_WORDS[i]} == -- ]] && ((i++))
      _command_offset "$i"
      return
    fi
  done
  if [[ ${COMP_WORDS[COMP_CWORD]} == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-h --ajuda --" -- "${COMP_WORDS[COMP_CWORD]}")
  else
    mapfile -t COMPREPLY < <(compgen -c -- "${COMP_WORDS[COMP_CWORD]}")
  fi
}
complete -F _tangerina_fora tangerina-fora
