#!/usr/bin/env bash
# Builds the URL parser's libFuzzer target with ASan and UBSan and runs it for
# a bounded time from a corpus seeded with the URL conformance inputs; then the
# navigation gate's message decoder, for a quarter of that time (10 s at least,
# GATE_FUZZ_SECONDS to choose), from a few hand-made questions.
#
#   fuzz/run.sh [seconds]        (default 60)
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), FUZZ_CXX (default
# clang++-16), QUILLORA_WPT_URL_DIR (default <repo>/tests/url/data).
# Needs clang 16 with libc++ (g++'s library headers hide std::expected from
# older clang), libFuzzer from compiler-rt, ICU and nlohmann-json headers.
# Debian builds libFuzzer's runtime against libstdc++, so that library is
# linked too (by file name: clang turns -lstdc++ into -lc++); it shares no
# types with the libc++ code under test.
# Exits non-zero when the build fails or the fuzzer finds a crash; the
# crashing input is left in $FUZZ_BUILD_DIR/artifacts/.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
data=${QUILLORA_WPT_URL_DIR:-$root/tests/url/data}
cxx=${FUZZ_CXX:-clang++-16}

if [[ ! -f $data/urltestdata.json ]]; then
    echo "fuzz/run.sh: URL conformance data not found in $data" >&2
    exit 1
fi
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz/run.sh: $cxx not found (install clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)" >&2
    exit 1
fi

mkdir -p "$build/corpus" "$build/artifacts"
read -r -a icu <<<"$(pkg-config --cflags --libs icu-uc)"
flags=(-std=c++2b -stdlib=libc++ -g -O1 -Wall -Wextra -Werror
       -I"$root/url/include" -I"$root/url/src")

# The parser's sources for this platform: the Windows IDNA backend is not built here.
sources=()
for source in "$root"/url/src/*.cpp; do
    [[ $source == *_win32.cpp ]] || sources+=("$source")
done

echo "== building $build/url_fuzzer"
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer "${sources[@]}" "$root/fuzz/url_fuzzer.cpp" "${icu[@]}" \
    -l:libstdc++.so.6 -o "$build/url_fuzzer"
"$cxx" "${flags[@]}" "$root/fuzz/seed_corpus.cpp" -o "$build/seed_corpus"
"$build/seed_corpus" "$data" "$build/corpus"

echo "== fuzzing for $seconds s"
"$build/url_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$root/fuzz/url.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
    "$build/corpus"

gate_seconds=${GATE_FUZZ_SECONDS:-$(( seconds / 4 > 10 ? seconds / 4 : 10 ))}
echo "== building $build/gate_fuzzer"
"$cxx" -std=c++2b -stdlib=libc++ -g -O1 -Wall -Wextra -Werror -I"$root/shell/src" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    "$root/fuzz/gate_fuzzer.cpp" -l:libstdc++.so.6 -o "$build/gate_fuzzer"
mkdir -p "$build/gate-corpus"
# Seeds: one question, two in a row, one cut short, and a length out of bounds.
printf '\x21\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00http://127.0.0.1/' \
    >"$build/gate-corpus/una"
cat "$build/gate-corpus/una" "$build/gate-corpus/una" >"$build/gate-corpus/dos"
head -c 20 "$build/gate-corpus/una" >"$build/gate-corpus/corta"
printf '\xff\xff\xff\xff' >"$build/gate-corpus/larga"
echo "== fuzzing the gate's decoding for $gate_seconds s"
"$build/gate_fuzzer" -max_total_time="$gate_seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -artifact_prefix="$build/artifacts/gate-" -print_final_stats=1 \
    "$build/gate-corpus"
