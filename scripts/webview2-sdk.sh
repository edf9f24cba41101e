#!/usr/bin/env bash
# Restores the pinned WebView2 SDK into a build folder, through the machine's own NuGet
# configuration, and prints the package folder. Nothing lands in the source tree.
#
#   scripts/webview2-sdk.sh build-windows   →   build-windows/webview2-sdk/packages/…/<version>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: webview2-sdk.sh BUILD_DIR}
project=$root/shell/src/win32/webview2-sdk.csproj
version=$(sed -n 's/.*PackageDownload Include="Microsoft.Web.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' "$project")
dest=$(mkdir -p "$build/webview2-sdk" && cd "$build/webview2-sdk" && pwd)
package=$dest/packages/microsoft.web.webview2/$version

if [ ! -f "$package/build/native/include/WebView2.h" ]; then
  if ! command -v dotnet >/dev/null; then
    echo "webview2-sdk.sh: the .NET SDK (dotnet) is needed to restore the WebView2 SDK" >&2
    exit 1
  fi
  # The project is copied so that restore writes its obj/ folder into the build folder.
  cp "$project" "$dest/"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$dest/webview2-sdk.csproj" --packages "$dest/packages" >&2
fi
for needed in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll; do
  if [ ! -f "$package/$needed" ]; then
    echo "webview2-sdk.sh: $needed is missing from $package" >&2
    exit 1
  fi
done
echo "$package"
