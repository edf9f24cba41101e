#!/usr/bin/env bash
# Puts axe-core, the accessibility checker the page tests run inside the web view, into a folder
# (build/axe-core by default): axe.min.js and its licence, from npm at a pinned version. Nothing
# of it is committed; a folder that already holds this version is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=4.14.1
dir=${1:-$root/build/axe-core}

[ "$(cat "$dir/version" 2>/dev/null)" = "$version" ] && [ -s "$dir/axe.min.js" ] && exit 0
command -v npm >/dev/null || "$root/scripts/deps.sh" npm
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "axe-core@$version" >/dev/null)
tar -xzf "$work/axe-core-$version.tgz" -C "$work" package/axe.min.js package/LICENSE
mv "$work/package/axe.min.js" "$work/package/LICENSE" "$dir/"
echo "$version" >"$dir/version"
