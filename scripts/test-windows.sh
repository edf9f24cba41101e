#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into build-windows/ and runs their tests under
# Wine (a prefix of its own, set to Windows 10). Installs what is missing first.
#
#   scripts/test-windows.sh              build and run every Windows test
#   scripts/test-windows.sh -R url       extra arguments go to ctest
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${WINDOWS_BUILD_DIR:-$root/build-windows}
started=$(date +%s)

# The cross compiler, Wine, Debian's GoogleTest sources (built here for MinGW), and npm for the
# Windows Node.js runtime.
"$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 googletest dpkg-dev
if ! command -v npm >/dev/null; then
  "$root/scripts/deps.sh" npm
fi
mkdir -p "$out"

# 1. The configuration generator runs on this machine, so it comes from a host build.
host="$out/host"
cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORA_WERROR=ON \
  -DQUILLORA_TESTS=OFF -DQUILLORA_BENCH=OFF -DQUILLORA_DESKTOP=OFF >/dev/null
cmake --build "$host" -j "$(nproc)" --target generate-config

toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# 2. GoogleTest for MinGW, from the sources Debian ships.
gtest_prefix="$out/googletest/install"
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$out/googletest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$out/googletest/build" -j "$(nproc)" --target install >/dev/null
fi

# 3. The Windows build itself. Tests are listed when ctest runs (under Wine), not at build time.
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQUILLORA_GENERATE_CONFIG="$host/tools/generate-config" \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DQUILLORA_BENCH=OFF -DQUILLORA_DESKTOP=OFF -DQUILLORA_WERROR=ON >/dev/null
cmake --build "$out" -j "$(nproc)"
built=$(date +%s)

# 4. Wine, in a network namespace of our own where the system allows one: the tests use port
# 8788, and wineserver is then never shared with a run outside it. A fresh prefix per run.
export WINEPREFIX="$out/wine-prefix"
export WINEDEBUG=-all
export WINEARCH=win64
run_wine_tests() {
  rm -rf "$WINEPREFIX"
  # No Mono or Gecko: nothing here needs them, and their installers would go looking online.
  WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot --init >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  wineserver -w
  local status=0
  (cd "$out" && ctest --output-on-failure --no-tests=error -j 2 "$@") || status=$?
  wineserver -k 2>/dev/null || true
  return $status
}
if unshare -rn true 2>/dev/null; then
  export -f run_wine_tests
  export out
  unshare -rn bash -c 'ip link set lo up && run_wine_tests "$@"' bash "$@"
else
  run_wine_tests "$@"
fi
echo "Windows: compilación $((built - started)) s, pruebas bajo Wine $(($(date +%s) - built)) s"
