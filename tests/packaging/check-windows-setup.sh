#!/usr/bin/env bash
# Checks a Windows setup program of ours under Wine, in a prefix and home folder of its own:
# install over an older version, the installed runtime and program, silent uninstall, and the
# WebView2 runtime check. Runs in a network namespace of its own where the system allows it
# (the installed server uses port 8788, and wineserver is then private to the run).
#
#   tests/packaging/check-windows-setup.sh dist/Quillora-Local-<version>-setup.exe \
#       <Windows stage folder> [server folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup=$(realpath "$1")
stage=$(cd "$2" && pwd)
server=$(cd "${3:-$root/demo}" && pwd)
"$root/scripts/deps.sh" wine wine64 nsis
echo "== $(basename "$setup"): $(stat -c %s "$setup") bytes"

export QUILLORA_SETUP="$setup" QUILLORA_WINDOWS_STAGE="$stage" QUILLORA_SERVER_DIR="$server"
test=(python3 "$root/tests/packaging/windows_setup_test.py")
if unshare -rn ip link set lo up 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${test[@]}"
fi
exec "${test[@]}"
