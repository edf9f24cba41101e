#!/usr/bin/env bash
# Checks a Debian package of ours on this machine: lintian, dpkg -i, the installed program under
# Xvfb, dpkg -r. Needs root. Runs in a network namespace of its own where the system allows it,
# so the program's port 8788 is never shared with anything else running here.
#
#   tests/packaging/check-deb.sh dist/quillora-local_<version>_amd64.deb [server folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "$1")
server=$(cd "${2:-$root/demo}" && pwd)
# Checked here, before the namespace, where anyone is root of their own: dpkg needs the real one.
if [ "$(id -u)" -ne 0 ]; then
  echo "check-deb.sh: dpkg needs root; run this check as root" >&2
  exit 1
fi

"$root/scripts/deps.sh" lintian
echo "== $(basename "$deb"): $(stat -c %s "$deb") bytes"

export QUILLORA_DEB="$deb" QUILLORA_SERVER_DIR="$server"
test=(python3 "$root/tests/packaging/deb_test.py")
if unshare -rn ip link set lo up 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "${test[@]}"
fi
exec "${test[@]}"
