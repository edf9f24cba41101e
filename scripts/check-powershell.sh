#!/usr/bin/env bash
# The PowerShell that a person runs on a real Windows machine (scripts/check-windows.ps1),
# checked here with PowerShell 7 (a .NET global tool, installed when missing): any syntax error
# fails, then the Pester tests of its log-reading functions run on sample logs. Pester comes from
# NuGet into the build folder.
#
#   scripts/check-powershell.sh [BUILD_DIR]      (default: build-powershell)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build-powershell}" && cd "${1:-$root/build-powershell}" && pwd)
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1

pwsh_version=7.6.9
pwsh=$HOME/.dotnet/tools/pwsh
if ! dotnet tool list --global | grep -qi "^powershell *$pwsh_version "; then
  dotnet tool uninstall --global PowerShell >/dev/null 2>&1 || true
  dotnet tool install --global PowerShell --version "$pwsh_version"
fi

# 1. Every script parses.
for script in "$root"/scripts/*.ps1; do
  SCRIPT=$script "$pwsh" -NoProfile -NonInteractive -Command '
    $tokens = $null; $errors = $null
    [System.Management.Automation.Language.Parser]::ParseFile($env:SCRIPT, [ref]$tokens, [ref]$errors) | Out-Null
    foreach ($e in $errors) { "{0}:{1}:{2}: {3}" -f $env:SCRIPT, $e.Extent.StartLineNumber, $e.Extent.StartColumnNumber, $e.Message }
    if ($errors.Count -gt 0) { exit 1 }
    "{0}: sin errores de sintaxis" -f $env:SCRIPT'
done

# 2. Pester, pinned in tests/powershell/pester.csproj.
project=$root/tests/powershell/pester.csproj
version=$(sed -n 's/.*PackageDownload Include="Pester" Version="\[\([0-9.]*\)\]".*/\1/p' "$project")
module=$build/pester/packages/pester/$version/tools/Pester.psd1
if [ ! -f "$module" ]; then
  mkdir -p "$build/pester"
  cp "$project" "$build/pester/"
  dotnet restore "$build/pester/pester.csproj" --packages "$build/pester/packages" >&2
fi
PESTER=$module TESTS=$root/tests/powershell "$pwsh" -NoProfile -NonInteractive -Command '
  Import-Module $env:PESTER
  $configuration = New-PesterConfiguration
  $configuration.Run.Path = $env:TESTS
  $configuration.Run.Exit = $true
  $configuration.Output.Verbosity = "Detailed"
  Invoke-Pester -Configuration $configuration'
