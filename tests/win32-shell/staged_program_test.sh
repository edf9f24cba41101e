#!/usr/bin/env bash
# The staged Windows installation, and its program on a machine without the WebView2 runtime
# (Wine has none): the program ends with status 101 and a text that names the missing runtime,
# before it has logged anything or started the server, and without crashing.
#
#   staged_program_test.sh build-windows/stage
set -uo pipefail
stage=$(cd "${1:?usage: staged_program_test.sh STAGE_DIR}" && pwd)
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the test run}"
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FALLO: $what"
  fi
}
windows_path() { echo "Z:$1" | sed 's|/|\\|g'; }

for file in quillora-local.exe WebView2Loader.dll resources/app/local-server/index.js \
    resources/node/node.exe; do
  check "falta $file en $stage" test -f "$stage/$file"
done

# A program for the desktop: the GUI subsystem (2) in its PE header, so no console opens.
subsystem=$(python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3c)[0]
print(struct.unpack_from("<H", data, pe + 24 + 68)[0])' "$stage/quillora-local.exe")
check "subsistema $subsystem, se esperaba 2 (GUI)" test "$subsystem" = 2

# Wine sets APPDATA from its own profile, so the program gets a fresh one through cmd.
mkdir "$work/appdata"
status=0
wine cmd /c "set APPDATA=$(windows_path "$work/appdata")&& $(windows_path "$stage/quillora-local.exe")" \
  >"$work/out" 2>"$work/err" || status=$?
check "estado $status, se esperaba 101" test "$status" = 101
check "el texto no nombra el entorno que falta: $(cat "$work/err")" \
  grep -q '^No se pudo iniciar Quillora Local: no está instalado Microsoft Edge WebView2 Runtime' "$work/err"
check "el programa falló de otro modo: $(cat "$work/err")" \
  test "$(grep -c . "$work/err")" = 1
check "se escribió en APPDATA: $(ls -A "$work/appdata")" test -z "$(ls -A "$work/appdata")"

echo "$passed passed, $failed failed"
test "$failed" = 0
