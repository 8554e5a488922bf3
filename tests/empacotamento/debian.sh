#!/usr/bin/env bash
# The Debian packages as a Debian developer reads them: lintian with no error and no warning on
# what dpkg-buildpackage made, the three programs with every hardening feature, the changelog's
# version the program's own, and a second build of the same tree in another directory giving
# byte-identical packages.
# Usage: debian.sh SOURCE_DIR PACKAGE_DIR OTHER_DIR
#   PACKAGE_DIR: where scripts/pacote built the packages (the fixture); OTHER_DIR: where this test
#   builds them again.
set -euo pipefail
fonte=$1 pacote=$2 outro=$3
trabalho=$(mktemp -d /tmp/tangerina-debian.XXXXXX)
trap 'rm -rf "$trabalho"' EXIT
falhas=0
falhou() { echo "FALHOU: $*"; falhas=$((falhas + 1)); }
segundos_desde() { echo $(($(date +%s) - $1)); }

changes=$(compgen -G "$pacote/tangerina_*.changes" || true)
[ -n "$changes" ] || { echo "FALHOU: nada construído em $pacote (bash scripts/pacote $pacote)"; exit 1; }

# The package's version is the program's: the changelog's upstream part and CMake's project().
versao_deb=$(dpkg-parsechangelog -l "$fonte/debian/changelog" -S Version)
versao_cmake=$(sed -n 's/^project(tangerina VERSION \([0-9.]*\).*/\1/p' "$fonte/CMakeLists.txt")
[ "${versao_deb%%[-+~]*}" = "$versao_cmake" ] ||
  falhou "versão do debian/changelog ($versao_deb) diferente da do CMakeLists.txt ($versao_cmake)"

echo "== pacotes"
for deb in "$pacote"/*.deb; do
  printf '%s: %s bytes (%s instalado)\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size) KiB"
done
compgen -G "$pacote/tangerina-dbgsym_*.deb" >/dev/null || falhou "sem o pacote tangerina-dbgsym"

echo "== lintian"
inicio=$(date +%s)
# On the .changes: both packages and the build's own record. Informational tags are shown, to
# be read; an error or a warning fails.
lintian --display-info --fail-on error,warning "$changes" >"$trabalho/lintian" 2>&1 ||
  falhou "lintian acusou erros ou avisos"
grep -v "root privileges" "$trabalho/lintian" || true
echo "(lintian: $(segundos_desde "$inicio") s)"

echo "== endurecimento"
deb=$(compgen -G "$pacote/tangerina_*.deb")
dpkg-deb -x "$deb" "$trabalho/raiz"
# PIE, stack protector, fortified calls, RELRO and immediate binding, each required. The
# control-flow protection mark is not asked of hardening-check: this glibc's start files lack it,
# so the linker leaves it off every program of the distribution; the code's own protection is
# read from the compiler's record below.
for programa in usr/bin/tangerina usr/bin/tangerina-fora usr/sbin/tangerinad; do
  hardening-check --nocfprotection "$trabalho/raiz/$programa" || falhou "$programa sem todo o endurecimento"
done
# The switches every compilation unit was built with, as the compiler recorded them in the debug
# information (compressed, in the -dbgsym package). Stack clash protection only shows in the code
# of functions with frames of a page or more, so hardening-check may not find it there.
dpkg-deb -x "$(compgen -G "$pacote/tangerina-dbgsym_*.deb")" "$trabalho/dbgsym"
exigidas=(-fstack-protector-strong -fstack-clash-protection)
case $(dpkg --print-architecture) in amd64 | i386) exigidas+=(-fcf-protection) ;; esac
find "$trabalho/dbgsym" -type f -name '*.debug' | while read -r f; do
  objcopy --decompress-debug-sections "$f" "$trabalho/descomprimido"
  strings -a "$trabalho/descomprimido" | grep -E '^GNU C(\+\+)?[0-9]* ' || true
done | sort -u >"$trabalho/compiladores"
cat "$trabalho/compiladores"
[ -s "$trabalho/compiladores" ] || falhou "nenhum registro do compilador no pacote -dbgsym"
while read -r registro; do
  for opcao in "${exigidas[@]}"; do
    [[ " $registro " == *" $opcao"[=\ ]* ]] || falhou "compilado sem $opcao: $registro"
  done
done <"$trabalho/compiladores"

echo "== reprodutível"
inicio=$(date +%s)
# The same tree, built again where every path differs, also in length.
if ! bash "$fonte/scripts/pacote" "$outro" >"$trabalho/construcao.log" 2>&1; then
  tail -n 50 "$trabalho/construcao.log"
  falhou "a segunda construção falhou"
else
  echo "(segunda construção em $outro: $(segundos_desde "$inicio") s)"
  diff <(cd "$pacote" && ls ./*.deb) <(cd "$outro" && ls ./*.deb) || falhou "pacotes diferentes nas duas construções"
  for deb in "$pacote"/*.deb; do
    nome=$(basename "$deb")
    [ -f "$outro/$nome" ] || continue
    if cmp -s "$deb" "$outro/$nome"; then
      echo "ok: $nome igual byte a byte ($(sha256sum <"$deb" | cut -c1-16))"
    else
      falhou "$nome difere entre as duas construções"
      # Which files differ, to start from.
      diff <(dpkg-deb -I "$deb" md5sums 2>/dev/null; dpkg-deb -c "$deb") \
        <(dpkg-deb -I "$outro/$nome" md5sums 2>/dev/null; dpkg-deb -c "$outro/$nome") | head -n 40 || true
    fi
  done
fi

[ "$falhas" = 0 ]
