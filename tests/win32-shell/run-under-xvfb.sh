#!/usr/bin/env bash
# Runs a Windows test program under Wine on an X server of its own with a given screen size and
# DPI, and ends that server afterwards.
#
#   run-under-xvfb.sh 1920x1080 96 program.exe [arguments...]
#
# Each screen and DPI gets a Wine prefix of its own beside $WINEPREFIX, and its own
# wineserver, ended afterwards: Wine reads its DPI (LogPixels) from the prefix when a program
# starts, and a wineserver keeps talking to the X server it first met.
set -euo pipefail
screen=$1 dpi=$2
shift 2
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the test run}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX="$WINEPREFIX-$screen-$dpi"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # No Mono or Gecko: nothing here needs them, and their installers would go looking online.
  WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot --init >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
fi
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
wineserver -w

# Xvfb picks a free display and writes its number to the descriptor it is given.
displayfd=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$displayfd" 2>/dev/null &
xvfb=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfd"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$displayfd" ] && break
  sleep 0.1
done
if [ ! -s "$displayfd" ]; then
  echo "run-under-xvfb.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$displayfd")"
export QUILLORA_TEST_SCREEN=$screen QUILLORA_TEST_DPI=$dpi
wine "$@"
