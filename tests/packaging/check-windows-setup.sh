#!/usr/bin/env bash
# Checks a Windows setup program of ours under Wine, in a prefix and home folder of its own:
# install over an older version, the installed runtime and program, the setup program and the
# uninstaller while the program (or only the server it left) runs, silent uninstall, and the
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

# The open program, for the runs while it is open: the launcher with fake WebView2 objects,
# from the Windows build (scripts/test-windows.sh).
probe=${QUILLORA_INSTANCE_PROBE:-$root/build-windows/tests/win32-shell/instance_probe.exe}
export QUILLORA_SETUP="$setup" QUILLORA_WINDOWS_STAGE="$stage" QUILLORA_SERVER_DIR="$server"
export QUILLORA_INSTANCE_PROBE="$probe"
test=(python3 "$root/tests/packaging/windows_setup_test.py")
if unshare -rn ip link set lo up 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${test[@]}"
fi
exec "${test[@]}"
