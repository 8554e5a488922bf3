# shellcheck shell=bash
# Sourced by the completion tests: a stand-in `tangerina` first on PATH whose `servidores` prints
# a fixed table, so the server codes offered come from a known list without an account or the
# network. It lives in a directory of its own under /tmp, removed on exit, so that nothing is
# written to the checkout.
bin=$(mktemp -d /tmp/tangerina-completar.XXXXXX)
trap 'rm -rf "$bin"' EXIT
cat >"$bin/tangerina" <<'FIM'
#!/bin/sh
[ "$1" = servidores ] || exit 1
printf 'SERVIDOR   LOCAL                 SITUAÇÃO\nbr1        São Paulo, BR         no ar\nbr3        Rio de Janeiro, BR    cheio\n'
FIM
chmod +x "$bin/tangerina"
export PATH="$bin:$PATH"
