#!/usr/bin/env bash
# Builds the installers into dist/:
#
#   scripts/package.sh [server folder]
#
# The server folder is what the packages carry as the local server: a folder holding
# local-server/index.js and whatever that needs (node_modules, assets). The default is the demo
# server, demo/. The build goes to build-package/ (PACKAGE_BUILD_DIR to change it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=$(cd "${1:-$root/demo}" && pwd)
if [ ! -f "$server/local-server/index.js" ]; then
  echo "No hay servidor en $server: falta local-server/index.js" >&2
  exit 2
fi

"$root/scripts/deps.sh" dpkg-dev file xz-utils
mkdir -p "$root/dist"

echo "== Paquete de Debian (servidor: $server)"
build=${PACKAGE_BUILD_DIR:-$root/build-package}
# Debian's hardening flags; computed from the tree's root so debug paths are relative to it.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
BUILD_DIR="$build" BUILD_TYPE=Release "$root/scripts/build.sh" \
  -DQUILLORA_TESTS=OFF -DQUILLORA_BENCH=OFF -DQUILLORA_SERVER_DIR="$server" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"
rm -f "$build"/quillora-local_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quillora-local_*_amd64.deb)
cp "$deb" "$root/dist/"
echo "dist/$(basename "$deb"): $(stat -c %s "$deb") bytes"
