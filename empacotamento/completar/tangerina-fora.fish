# fish completion for tangerina-fora: its options, then any command with its own completion.
complete -c tangerina-fora -s h -l ajuda -d 'mostra a ajuda'
complete -c tangerina-fora -x -a '(__fish_complete_subcommand)'
