#!/usr/bin/env bash
# Builds the Debian package and the Windows setup program into dist/:
#
#   scripts/package.sh [server folder]
#
# The server folder is what both carry as the local server: a folder holding
# local-server/index.js and whatever that needs (node_modules, assets). The default is the demo
# server, demo/. The Linux build goes to build-package/ (PACKAGE_BUILD_DIR to change it), the
# Windows one to build-windows/ (shared with scripts/test-windows.sh; WINDOWS_BUILD_DIR).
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
rm -f "$build"/quillora-local_*.deb "$root"/dist/quillora-local_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quillora-local_*_amd64.deb)
cp "$deb" "$root/dist/"

echo "== Programa de instalación de Windows (servidor: $server)"
"$root/scripts/deps.sh" nsis
# The Windows build the tests use (build-windows/, WINDOWS_BUILD_DIR to change it). Its stage
# holds the program, WebView2Loader.dll and the Windows Node.js runtime.
windows=${WINDOWS_BUILD_DIR:-$root/build-windows}
WINDOWS_BUILD_DIR="$windows" WINDOWS_BUILD_ONLY=1 "$root/scripts/test-windows.sh"
for needed in quillora-local.exe WebView2Loader.dll resources/node/node.exe; do
  if [ ! -f "$windows/stage/$needed" ]; then
    echo "La compilación de Windows no dejó $needed en $windows/stage" >&2
    exit 1
  fi
done
# What the setup program carries: the program without its debugging information, Microsoft's
# loader and the runtime as they come.
stage="$windows/package-stage"
rm -rf "$stage"
mkdir -p "$stage/resources/node"
x86_64-w64-mingw32-strip -o "$stage/quillora-local.exe" "$windows/stage/quillora-local.exe"
cp "$windows/stage/WebView2Loader.dll" "$stage/"
cp "$windows/stage/resources/node/node.exe" "$stage/resources/node/"
rm -f "$root"/dist/Quillora-Local-*-setup.exe
makensis -V2 -WX -DSTAGE="$stage" -DSERVER="$server" -DOUTDIR="$root/dist" \
  "$root/packaging/windows/quillora-local.nsi"
setup=$(ls "$root"/dist/Quillora-Local-*-setup.exe)

for made in "$root/dist/$(basename "$deb")" "$setup"; do
  echo "dist/$(basename "$made"): $(stat -c %s "$made") bytes"
done
