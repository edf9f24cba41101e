# Manual check of the Windows program on a real Windows machine with the WebView2 runtime.
#
# Copy build-windows\stage\ (the staged installation, which carries this script) to the
# machine and run, from that folder:
#
#   powershell -ExecutionPolicy Bypass -File .\check-windows.ps1
#
# The script starts quillora-local.exe, shows the launcher log lines of this start as they
# arrive, says whether the local server runs, waits until the window is closed, and then says
# whether the server was stopped with it. What only a person can see (the page in the window,
# links handed to the browser) is asked at the end.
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
$firstLine = $before  # the first line of this start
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

"Iniciando $program"
$launcher = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
# A cashier who double-clicks again while nothing shows yet: that second start ends at once
# with status 0, and neither a second window nor a second server comes of it.
Start-Sleep -Milliseconds 300
$early = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
if ($early.WaitForExit(15000) -and $early.ExitCode -eq 0) {
    'PASS: un segundo inicio durante la espera terminó con estado 0.'
} else {
    "FAIL: un segundo inicio durante la espera no terminó con estado 0 ($($early.ExitCode))."
}
$deadline = (Get-Date).AddSeconds(60)
while (-not $launcher.HasExited -and (Get-Date) -lt $deadline) {
    Show-NewLines
    $launcher.Refresh()
    if ($launcher.MainWindowHandle -ne 0) { break }
    Start-Sleep -Milliseconds 500
}
Show-NewLines
if ($launcher.HasExited) {
    "El programa terminó solo, con estado $($launcher.ExitCode) (101: no pudo iniciarse)."
    exit 1
}
"Ventana: '$($launcher.MainWindowTitle)'"
$server = Get-OurServer
if ($server) { "Servidor local en marcha (proceso $($server.ProcessId))." } else { 'No hay servidor local en marcha.' }

# Started again with the window minimised: the same window comes back to the front; still one
# window and one server.
Add-Type -Namespace Quillora -Name Ventanas -MemberDefinition @'
[DllImport("user32.dll")] public static extern bool ShowWindow(IntPtr hwnd, int command);
[DllImport("user32.dll")] public static extern bool IsIconic(IntPtr hwnd);
[DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
'@
$window = $launcher.MainWindowHandle
[Quillora.Ventanas]::ShowWindow($window, 6) | Out-Null  # SW_MINIMIZE
Start-Sleep -Seconds 1
'Abriendo el programa otra vez, con su ventana minimizada (doble clic de nuevo).'
$again = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
$againEnded = $again.WaitForExit(15000)
Start-Sleep -Seconds 2
Show-NewLines
$windows = @(Get-Process -Name 'quillora-local' -ErrorAction SilentlyContinue |
    Where-Object { $_.MainWindowHandle -ne 0 })
$servers = @(Get-OurServer)
$inFront = -not [Quillora.Ventanas]::IsIconic($window) -and
    [Quillora.Ventanas]::GetForegroundWindow() -eq $window
if ($againEnded -and $again.ExitCode -eq 0 -and $windows.Count -eq 1 -and $servers.Count -eq 1 -and $inFront) {
    'PASS: doble clic otra vez: una sola ventana, de nuevo al frente, y un solo servidor.'
} else {
    "FAIL: doble clic otra vez: estado $($again.ExitCode), $($windows.Count) ventana(s), " +
        "$($servers.Count) servidor(es), al frente: $inFront."
}

'Compruebe en la ventana: la página del servidor se ve; un enlace externo se abre en el navegador.'

# What the page may ask of the machine, step by step: each step prints PASS or FAIL. The
# demonstration server's page "Correo, ventanas y permisos" holds what each step needs.
$results = @()
function Wait-LogLine([string]$text, [int]$seconds = 20) {
    $deadline = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $deadline) {
        $lines = if (Test-Path $log) { @(Get-Content $log -Encoding UTF8) } else { @() }
        if ($lines.Count -gt $firstLine -and
            ($lines[$firstLine..($lines.Count - 1)] | Where-Object { $_.Contains($text) })) {
            return $true
        }
        Start-Sleep -Milliseconds 500
    }
    return $false
}
function Step([string]$name, [bool]$passed) {
    $script:results += [pscustomobject]@{ Paso = $name; Resultado = $(if ($passed) { 'PASS' } else { 'FAIL' }) }
    "$(if ($passed) { 'PASS' } else { 'FAIL' }): $name"
}
function Ask([string]$question) {
    (Read-Host "$question (s/n)") -match '^[sS]'
}
'Pulse "Correo, ventanas y permisos" en la ventana.'
Step 'una ventana que la página abre sola se rechaza y se anota' `
    (Wait-LogLine 'Ventana emergente rechazada (sin acción del usuario): http://127.0.0.1:8788/sin-clic' 60)
Step 'ninguna ventana del navegador se abrió sola' (Ask '¿Se quedó el navegador sin abrir ninguna ventana nueva?')
'Pulse "Abrir ticket".'
Step 'una ventana pedida con un clic va al navegador' (Ask '¿Abrió el navegador http://127.0.0.1:8788/ticket-clic?')
'Pulse "Enviar cierre por correo".'
Step 'el correo sale sin aviso de WebView2' (Ask '¿Se abrió el programa de correo sin que antes apareciera un aviso de "abrir aplicación"?')
Step 'el correo lleva solo destinatario, asunto y cuerpo' (Ask '¿Tiene el mensaje el asunto "Cierre", el cuerpo "Total" y ningún adjunto?')
Step 'la página sigue en la ventana tras el correo' (Ask '¿Sigue la ventana mostrando la página de pruebas?')
'Pulse "Dónde estoy" dos veces.'
Step 'la posición se deniega y se anota' (Wait-LogLine 'Permiso denegado: geolocation (http://127.0.0.1:8788)' 60)
Step 'WebView2 no pregunta por permisos' (Ask '¿Se denegó sin que WebView2 mostrara ninguna pregunta, ni la primera vez ni la segunda?')
$results | Format-Table -AutoSize | Out-String
'Cierre la ventana para terminar la comprobación.'
$launcher.WaitForExit()
Show-NewLines
"El programa terminó con estado $($launcher.ExitCode)."
Start-Sleep -Seconds 1
if (Get-OurServer) { 'ERROR: el servidor local sigue en marcha.'; exit 1 }
'El servidor local se detuvo con el programa.'
