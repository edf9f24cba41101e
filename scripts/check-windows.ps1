# Manual check of the Windows program on a real Windows machine with the WebView2 runtime.
#
# Copy build-windows\stage\ (the staged installation, which carries this script) to the
# machine and run, from that folder:
#
#   powershell -ExecutionPolicy Bypass -File .\check-windows.ps1
#
# The script starts quillora-local.exe, shows the launcher log lines of this start as they
# arrive and the start-up times (exec to the server listening, exec to the window shown). Then
# each step prints PASS or FAIL: the local server runs; F12 and Ctrl+Shift+I open nothing; an
# export made twice leaves two files in Downloads; the server stops with the window; and, after
# a second start, the login cookie of the first is still there. What only a person can see is
# asked, and answered with s (si) or n (no).
$ErrorActionPreference = 'Stop'
$stage = $PSScriptRoot
$program = Join-Path $stage 'quillora-local.exe'
$node = Join-Path $stage 'resources\node\node.exe'
$log = Join-Path $env:APPDATA 'Quillora Local\servidor-local.log'

foreach ($needed in @($program, (Join-Path $stage 'WebView2Loader.dll'), $node,
                      (Join-Path $stage 'resources\app\local-server\index.js'))) {
    if (-not (Test-Path $needed)) { throw "Falta $needed" }
}

$runtime = Get-ItemProperty -ErrorAction SilentlyContinue `
    'HKLM:\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}', `
    'HKCU:\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' |
    Select-Object -First 1
if ($runtime) { "WebView2 Runtime: $($runtime.pv)" } else { 'WebView2 Runtime: no encontrado en el registro' }

$before = if (Test-Path $log) { (Get-Content $log -Encoding UTF8).Count } else { 0 }
function Show-NewLines {
    if (Test-Path $log) {
        $lines = @(Get-Content $log -Encoding UTF8)
        if ($lines.Count -gt $script:before) {
            $lines[$script:before..($lines.Count - 1)] | ForEach-Object { "  log> $_" }
            $script:before = $lines.Count
        }
    }
}
function Get-OurServer {
    Get-CimInstance Win32_Process -Filter "Name = 'node.exe'" |
        Where-Object { $_.ExecutablePath -eq $node }
}

$failures = 0
function Step([string]$name, [bool]$ok) {
    if ($ok) { "PASS: $name" } else { "FAIL: $name"; $script:failures++ }
}
function Ask([string]$question) {
    (Read-Host "$question (s/n)").Trim().ToLower().StartsWith('s')
}
function Test-Port {
    $client = New-Object System.Net.Sockets.TcpClient
    try { $client.Connect('127.0.0.1', 8788); $true } catch { $false } finally { $client.Close() }
}
function Get-PageEvents {
    try { Invoke-RestMethod -Uri 'http://127.0.0.1:8788/eventos' -TimeoutSec 5 } catch { @() }
}

# Starts the program and waits for its window, timing exec to the server's port answering
# and exec to the window being shown.
function Start-Launcher {
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    $process = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
    $listening = $null
    $shown = $null
    while (-not $process.HasExited -and $clock.Elapsed.TotalSeconds -lt 60 -and
           ($null -eq $listening -or $null -eq $shown)) {
        if ($null -eq $listening -and (Test-Port)) { $listening = $clock.ElapsedMilliseconds }
        $process.Refresh()
        if ($null -eq $shown -and $process.MainWindowHandle -ne 0) { $shown = $clock.ElapsedMilliseconds }
        Start-Sleep -Milliseconds 10
    }
    Show-NewLines
    if ($process.HasExited) {
        "El programa terminó solo, con estado $($process.ExitCode) (101: no pudo iniciarse)."
        exit 1
    }
    "Arranque: exec -> servidor escuchando: $(if ($null -ne $listening) { "$listening ms" } else { 'no escuchó' })"
    "Arranque: exec -> ventana visible: $(if ($null -ne $shown) { "$shown ms" } else { 'no apareció' })"
    $process
}

$downloads = (New-Object -ComObject Shell.Application).NameSpace('shell:Downloads').Self.Path
$exportsBefore = @(Get-ChildItem -Path $downloads -Filter 'ventas*.csv' -ErrorAction SilentlyContinue |
                   ForEach-Object { $_.Name })

"Iniciando $program"
$launcher = Start-Launcher
"Ventana: '$($launcher.MainWindowTitle)'"
$server = Get-OurServer
Step 'el servidor local está en marcha' ($null -ne $server)

'Ponga el foco en la ventana y pulse F12, luego Ctrl+Mayús+I.'
Step 'F12 y Ctrl+Mayús+I no abren herramientas de desarrollo' (-not (Ask '¿Se abrió alguna ventana o panel de herramientas?'))

'Pulse dos veces "Exportar ventas" en la página y espere a que termine cada descarga.'
[void](Read-Host 'Pulse Intro cuando haya terminado')
Show-NewLines
$exportsNow = @(Get-ChildItem -Path $downloads -Filter 'ventas*.csv' | ForEach-Object { $_.Name })
$newExports = @($exportsNow | Where-Object { $exportsBefore -notcontains $_ })
"Descargas nuevas en ${downloads}: $($newExports -join ', ')"
Step 'exportar dos veces deja dos archivos en Descargas (el segundo numerado)' (
    $newExports.Count -eq 2 -and @($newExports | Where-Object { $_ -match '^ventas( \(\d+\))?\.csv$' }).Count -eq 2)
Step 'ninguna exportación anterior desapareció' (
    @($exportsBefore | Where-Object { $exportsNow -notcontains $_ }).Count -eq 0)

'Cierre la ventana.'
$launcher.WaitForExit()
Show-NewLines
"El programa terminó con estado $($launcher.ExitCode)."
Start-Sleep -Seconds 1
Step 'el servidor local se detuvo con el programa' ($null -eq (Get-OurServer))

'Segundo arranque: la sesión de la página debe seguir ahí.'
$launcher = Start-Launcher
$firstPage = $null
$deadline = (Get-Date).AddSeconds(30)
while ($null -eq $firstPage -and (Get-Date) -lt $deadline) {
    $firstPage = @(Get-PageEvents | Where-Object { $_.StartsWith('?pagina=/&') }) | Select-Object -First 1
    Start-Sleep -Milliseconds 200
}
"Primera página del segundo arranque: $firstPage"
Step 'la cookie de sesión sigue tras cerrar y volver a abrir' ($firstPage -match 'cookie=.*sesion=demo-')
Step 'la página del servidor se ve en la ventana' (Ask '¿Se ve la página verde del servidor en la ventana?')
'Cierre la ventana para terminar.'
$launcher.WaitForExit()
Show-NewLines
Start-Sleep -Seconds 1
Step 'el servidor local se detuvo con el programa (segundo arranque)' ($null -eq (Get-OurServer))

if ($failures -gt 0) { "$failures comprobaciones fallaron."; exit 1 }
'Todas las comprobaciones pasaron.'
