# Manual check of the Windows program on a real Windows machine with the WebView2 runtime.
#
# Copy build-windows\stage\ (the staged installation, which carries this script) to the
# machine and run, from that folder:
#
#   powershell -ExecutionPolicy Bypass -File .\check-windows.ps1
#
# The script starts quillora-local.exe, shows the launcher log lines of this start as they
# arrive and the start-up times (exec to the server listening, exec to the window shown). Then
# each step prints PASS or FAIL: the local server runs; a second double-click, during the wait
# and with the window minimised, starts nothing and brings the one window forward; F12 and
# Ctrl+Shift+I open nothing; F5 twice in a row reloads; F5 while the server is held still shows
# the progress line across the top, which leaves the page the keyboard and goes when the page
# comes; two exports started together, and an
# export made twice, leave two files in Downloads; an export started by a link while a sale is
# being typed leaves the sales page on show, with one file and no error page; a popup the
# page opens by itself is refused, one opened by a click goes to the browser; a mail leaves
# without WebView2's prompt and without its attachment field; geolocation is denied unasked;
# the page's renderer process, ended from outside, comes back by itself (once, then three times
# in a row, which shows our Spanish error page whose "Reintentar" brings the till back); so does
# the WebView2 browser process, twice in a row; a server that was stopped is said at once,
# with nothing pressed, and its page's "Volver a abrir Quillora Local" (with the focus) opens a
# new run whose server answers; the server stops with the window; after a second start, the login cookie
# of the first is still there; with preferencias.json switching direct printing on, Ctrl+P prints
# on the default printer with no dialog, a page that prints and at once clears its ticket, or
# prints two copies, gives whole receipts in order with no failure, and the context menu's
# "Imprimir sin diálogo" switches it off in the file, after which the same page's print goes to
# the print dialog and what comes out when Print is pressed is still the ticket; and a printer
# that does not exist opens the print dialog on the ticket, the log saying why.
# F11 switches the window to full screen and back, Esc leaving it full screen; full screen and
# maximised come back after a restart, and a stored place on no monitor gives the centred window
# of the first start, logged.
# What only a person can see is asked, and answered with s (si) or n (no).
#
# Keys typed without a click reach the page after a recovery, on our error page and after the
# print dialog; the zoom outlives a restart. On the second start: minimised and restored, then
# typed into; the machine put to sleep and woken, then typed into (both drawn again, checked and
# logged); and a page made to hang, which the till ends and loads again, never closing. Last, a session end: with the program set to open
# with the session, the person types a sale, signs out and back in, and runs
#
#   powershell -ExecutionPolicy Bypass -File .\check-windows.ps1 -TrasCerrarSesion
#
# which checks that the program opened by itself (maximised, as it was left), that the log shows the web view closed and
# its engine ended before the server, and that the sale is still there.
param([switch]$TrasCerrarSesion)
$ErrorActionPreference = 'Stop'
$stage = $PSScriptRoot
$program = Join-Path $stage 'quillora-local.exe'
$node = Join-Path $stage 'resources\node\node.exe'
$log = Join-Path $env:APPDATA 'Quillora Local\servidor-local.log'
$runKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
$marker = Join-Path $env:TEMP 'quillora-comprobacion-sesion.txt'

if ($TrasCerrarSesion) {
    if (-not (Test-Path $marker)) { throw 'Ejecute primero la comprobación completa.' }
    $saved = @(Get-Content $marker -Encoding UTF8)
    $failures = 0
    $opened = @(Get-Process -Name 'quillora-local' -ErrorAction SilentlyContinue |
        Where-Object { $_.Path -eq $program })
    if ($opened.Count -eq 1) { 'PASS: Quillora Local se abrió solo al iniciar la sesión' }
    else { 'FAIL: Quillora Local no se abrió solo al iniciar la sesión'; $failures++ }
    $lines = @(Get-Content $log -Encoding UTF8)
    $since = if ($saved.Count -gt 1) { [int]$saved[1] } else { 0 }
    $ending = @($lines[$since..($lines.Count - 1)] | Where-Object { $_ -match '\] (Windows va a cerrar|Fin de la sesión)' })
    $ending | ForEach-Object { "  log> $_" }
    if (@($ending | Where-Object { $_ -match 'el motor web terminó y guardó los datos' }).Count -ge 1) {
        'PASS: al cerrar la sesión el motor web terminó antes que el servidor'
    } else { 'FAIL: el registro no muestra que el motor web terminara al cerrar la sesión'; $failures++ }
    if ((Read-Host '¿Muestra "Venta en curso" la venta que escribió? (s/n)').Trim().ToLower().StartsWith('s')) {
        'PASS: la venta guardada en la página sigue tras cerrar la sesión'
    } else { 'FAIL: la venta guardada en la página se perdió'; $failures++ }
    if ((Read-Host '¿Se abrió la ventana maximizada, como la dejó al cerrar la sesión? (s/n)').Trim().ToLower().StartsWith('s')) {
        'PASS: el estado de la ventana se guardó al cerrar la sesión'
    } else { 'FAIL: la ventana no volvió maximizada tras cerrar la sesión'; $failures++ }
    if ($saved[0] -eq '') { Remove-ItemProperty -Path $runKey -Name 'Quillora Local' -ErrorAction SilentlyContinue }
    Remove-Item $marker
    if ($failures -gt 0) { "$failures comprobaciones fallaron."; exit 1 }
    'Todas las comprobaciones pasaron.'
    exit 0
}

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

# How many launcher-log lines of this start hold `text`.
function Count-LogLines([string]$text) {
    # @() around the whole if: a log of one line must stay a list, not become its text.
    $lines = @(if (Test-Path $log) { Get-Content $log -Encoding UTF8 })
    if ($lines.Count -le $firstLine) { return 0 }
    @($lines[$firstLine..($lines.Count - 1)] | Where-Object { $_.Contains($text) }).Count
}
function Wait-LogCount([string]$text, [int]$count, [int]$seconds = 20) {
    $deadline = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $deadline) {
        if ((Count-LogLines $text) -ge $count) { return $true }
        Start-Sleep -Milliseconds 500
    }
    return $false
}

# WebView2's browser process of our window: msedgewebview2.exe started by the launcher itself,
# and the renderer processes it started (--type=renderer in their command line).
function Get-WebViewBrowser([int]$launcherId) {
    Get-CimInstance Win32_Process -Filter "Name = 'msedgewebview2.exe'" |
        Where-Object { $_.ParentProcessId -eq $launcherId -and $_.CommandLine -notmatch '--type=' }
}
function Get-Renderers([int]$launcherId) {
    $browser = @(Get-WebViewBrowser $launcherId)
    if ($browser.Count -eq 0) { return @() }
    $ids = @($browser | ForEach-Object { $_.ProcessId })
    @(Get-CimInstance Win32_Process -Filter "Name = 'msedgewebview2.exe'" |
        Where-Object { $ids -contains $_.ParentProcessId -and $_.CommandLine -match '--type=renderer' })
}
# Ends the page's renderer as Task Manager would, once one runs; false when none appeared.
function Stop-Renderer([int]$launcherId) {
    $deadline = (Get-Date).AddSeconds(20)
    while ((Get-Date) -lt $deadline) {
        $renderers = @(Get-Renderers $launcherId)
        if ($renderers.Count -gt 0) {
            $renderers | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }
            return $true
        }
        Start-Sleep -Milliseconds 500
    }
    return $false
}

function Wait-LogLine([string]$text, [int]$seconds = 20) {
    $deadline = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $deadline) {
        # @() around the whole if: a log of one line must stay a list, not become its text.
    $lines = @(if (Test-Path $log) { Get-Content $log -Encoding UTF8 })
        if ($lines.Count -gt $firstLine -and
            ($lines[$firstLine..($lines.Count - 1)] | Where-Object { $_.Contains($text) })) {
            return $true
        }
        Start-Sleep -Milliseconds 500
    }
    return $false
}

# Whether the log gained at least `count` lines holding `text` since the check began.
function Wait-LogLineCount([string]$text, [int]$count, [int]$seconds = 20) {
    $deadline = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $deadline) {
        $lines = if (Test-Path $log) { @(Get-Content $log -Encoding UTF8) } else { @() }
        if ($lines.Count -gt $firstLine -and
            @($lines[$firstLine..($lines.Count - 1)] | Where-Object { $_.Contains($text) }).Count -ge $count) {
            return $true
        }
        Start-Sleep -Milliseconds 500
    }
    return $false
}

# Starts the program and waits for its window, timing exec to the server's port answering
# and exec to the window being shown.
# With -AgainDuringWait, a cashier double-clicks again 300 ms in, while nothing shows yet; that
# second start is left in $script:early.
function Start-Launcher([switch]$AgainDuringWait) {
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    $process = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
    $script:early = $null
    $listening = $null
    $shown = $null
    while (-not $process.HasExited -and $clock.Elapsed.TotalSeconds -lt 60 -and
           ($null -eq $listening -or $null -eq $shown)) {
        if ($null -eq $listening -and (Test-Port)) { $listening = $clock.ElapsedMilliseconds }
        $process.Refresh()
        if ($null -eq $shown -and $process.MainWindowHandle -ne 0) { $shown = $clock.ElapsedMilliseconds }
        if ($AgainDuringWait -and $null -eq $script:early -and $clock.ElapsedMilliseconds -ge 300) {
            $script:early = Start-Process -FilePath $program -WorkingDirectory $stage -PassThru
        }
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
$launcher = Start-Launcher -AgainDuringWait
"Ventana: '$($launcher.MainWindowTitle)'"
$server = Get-OurServer
Step 'el servidor local está en marcha' ($null -ne $server)
Step 'un segundo inicio durante la espera termina con estado 0' (
    $null -ne $script:early -and $script:early.WaitForExit(15000) -and $script:early.ExitCode -eq 0)
Step 'durante la espera no se abrió un segundo servidor' (@(Get-OurServer).Count -eq 1)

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
Step 'doble clic otra vez: estado 0, una sola ventana, de nuevo al frente, un solo servidor' (
    $againEnded -and $again.ExitCode -eq 0 -and $windows.Count -eq 1 -and $servers.Count -eq 1 -and $inFront)

'Compruebe en la ventana: la página del servidor se ve; un enlace externo se abre en el navegador.'

'Ponga el foco en la ventana y pulse F12, luego Ctrl+Mayús+I.'
Step 'F12 y Ctrl+Mayús+I no abren herramientas de desarrollo' (-not (Ask '¿Se abrió alguna ventana o panel de herramientas?'))

# WebView2 raises NavigationStarting for every reload as well: none of them may be dropped.
'Pulse F5 dos veces seguidas, rápido.'
Step 'F5 dos veces seguidas vuelve a cargar la página' (
    Ask '¿Se ve la página del servidor (no una ventana en blanco)?')

# A busy server: its process held still (as if busy), F5 leaves the page on show and, after
# about a second, the window's own thin amber line across its top, creeping on (WebView2 says
# nothing of a load's progress); the page keeps the keyboard, and the line goes once the page
# comes. The line is a child window above the web view's, disabled and never activated.
Add-Type -Namespace Quillora -Name Procesos -MemberDefinition @'
[DllImport("ntdll.dll")] public static extern int NtSuspendProcess(IntPtr process);
[DllImport("ntdll.dll")] public static extern int NtResumeProcess(IntPtr process);
'@
$busy = Get-Process -Id (@(Get-OurServer)[0].ProcessId)
[Quillora.Procesos]::NtSuspendProcess($busy.Handle) | Out-Null
'El servidor está parado un momento, como si estuviera ocupado. Pulse F5 en la ventana, mire'
'el borde de arriba y, sin hacer clic, escriba 321.'
[void](Read-Host 'Pulse Intro cuando lo haya hecho')
Step 'una línea de progreso aparece arriba mientras el servidor tarda' (
    Ask '¿Apareció, pasado alrededor de un segundo, una línea fina de color ámbar en el borde de arriba, que avanzaba poco a poco?')
Step 'la página sigue con el teclado bajo la línea' (Ask '¿Termina "Teclas recibidas" en 321?')
[Quillora.Procesos]::NtResumeProcess($busy.Handle) | Out-Null
Step 'la línea se va cuando llega la página' (Ask '¿Se volvió a cargar la página y desapareció la línea?')

# Two exports of one name that start together: each keeps a name of its own (WebView2 writes
# the file only at completion, over any file of that name).
'Pulse "Exportar ventas" dos veces muy seguidas (doble clic), sin esperar a la primera descarga.'
[void](Read-Host 'Pulse Intro cuando hayan terminado las dos descargas')
Show-NewLines
$together = @(Get-ChildItem -Path $downloads -Filter 'ventas*.csv' |
    Where-Object { $exportsBefore -notcontains $_.Name })
"Descargas nuevas en ${downloads}: $(($together | ForEach-Object { $_.Name }) -join ', ')"
Step 'dos exportaciones a la vez dejan dos archivos completos' (
    $together.Count -eq 2 -and @($together | Where-Object { $_.Length -gt 0 }).Count -eq 2)
$exportsBefore = @(Get-ChildItem -Path $downloads -Filter 'ventas*.csv' | ForEach-Object { $_.Name })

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

# An export behind a link is a navigation of the page that WebView2 ends as failed
# (CONNECTION_ABORTED) once its answer turns out to be a file, before or after the download
# starts: the sales page stays, with no error page in its place and no second file.
$exportsBefore = $exportsNow
$exportFailures = Count-LogLines 'No se pudo cargar http://127.0.0.1:8788/exportar'
'Escriba "Mesa 4" en "Venta en curso" y pulse una sola vez "Exportar ventas".'
[void](Read-Host 'Pulse Intro cuando haya terminado la descarga')
Start-Sleep -Seconds 3  # longer than the window waits for the download before taking a failure
Show-NewLines
$exportsNow = @(Get-ChildItem -Path $downloads -Filter 'ventas*.csv' | ForEach-Object { $_.Name })
$newExports = @($exportsNow | Where-Object { $exportsBefore -notcontains $_ })
"Descargas nuevas en ${downloads}: $($newExports -join ', ')"
Step 'una exportación desde el enlace deja un solo archivo, completo' (
    $newExports.Count -eq 1 -and (Get-Item -LiteralPath (Join-Path $downloads $newExports[0])).Length -gt 0)
Step 'la exportación no se anota como una carga fallida' (
    (Count-LogLines 'No se pudo cargar http://127.0.0.1:8788/exportar') -eq $exportFailures)
Step 'la página de ventas sigue tras la exportación' (
    Ask '¿Sigue la página de Quillora Local, con "Mesa 4" en "Venta en curso" y sin página de error?')

# What the page may ask of the machine, step by step: each step prints PASS or FAIL. The
# demonstration server's page "Correo, ventanas y permisos" holds what each step needs.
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

# The engine's processes, ended from outside: the launcher brings the page back by itself, and
# after three ends within two minutes shows its error page instead of a fourth load.
$pageEnded = '] El proceso de la página terminó'
$browserEnded = '] El proceso principal del motor web terminó'
'Se termina el proceso que dibuja la página (msedgewebview2.exe --type=renderer).'
$stopped = Stop-Renderer $launcher.Id
Step 'el registro anota que el proceso de la página terminó' ($stopped -and (Wait-LogCount $pageEnded 1))
Show-NewLines
Step 'la página vuelve sola tras terminar su proceso' (Ask '¿Se ve otra vez la página del servidor en la ventana?')
'Sin hacer clic en la ventana, escriba 123 en el teclado.'
Step 'el teclado llega a la página tras la recuperación' (Ask '¿Muestra la página "Teclas recibidas: 123" (al final de la línea)?')

'Se termina el proceso principal de WebView2 (msedgewebview2.exe sin --type).'
@(Get-WebViewBrowser $launcher.Id) | ForEach-Object { Stop-Process -Id $_.ProcessId -Force }
Step 'el registro anota que el proceso principal del motor web terminó' (Wait-LogCount $browserEnded 1 30)
Show-NewLines
Step 'la página vuelve sola tras terminar el proceso principal' (Ask '¿Se ve otra vez la página del servidor en la ventana?')
Step 'el servidor siguió en marcha' ($null -ne (Get-OurServer))

# Twice in a row: the new engine is made on the same data folder, which the ended one frees
# only when it is wholly gone; the window waits for that instead of giving up.
'Se termina el proceso principal de WebView2 otra vez, en cuanto ha vuelto.'
$browserEnds = Count-LogLines $browserEnded
$deadline = (Get-Date).AddSeconds(30)
while (@(Get-WebViewBrowser $launcher.Id).Count -eq 0 -and (Get-Date) -lt $deadline) {
    Start-Sleep -Milliseconds 100
}
@(Get-WebViewBrowser $launcher.Id) | ForEach-Object { Stop-Process -Id $_.ProcessId -Force }
Step 'la segunda terminación seguida queda anotada' (Wait-LogCount $browserEnded ($browserEnds + 1) 45)
Show-NewLines
Step 'el programa sigue abierto tras dos terminaciones seguidas' (-not $launcher.HasExited)
Step 'la página vuelve sola la segunda vez' (Ask '¿Se ve otra vez la página del servidor en la ventana (o, pasados 30 s, una página en español con "Reintentar")?')

# Those two count towards the bound: it starts afresh once they are two minutes old.
'Se esperan dos minutos para que las terminaciones anteriores no cuenten.'
Start-Sleep -Seconds 125
'Se termina el proceso de la página tres veces seguidas.'
$endsBefore = Count-LogLines $pageEnded
$thrice = $true
foreach ($n in 1..3) {
    $thrice = $thrice -and (Stop-Renderer $launcher.Id) -and (Wait-LogCount $pageEnded ($endsBefore + $n))
}
Show-NewLines
Step 'tres terminaciones seguidas quedan anotadas y la tercera muestra la página de error' (
    $thrice -and (Wait-LogLine 'se muestra la página de error en lugar de volver a cargar'))
Step 'la ventana muestra la página de error en español con "Reintentar"' (
    Ask '¿Muestra la ventana una página en español que dice que la página se cerró varias veces, con el botón "Reintentar"?')
'Sin hacer clic en la ventana, pulse Tab y luego Intro.'
Step 'el teclado llega a la página de error: "Reintentar" devuelve la caja' (
    Ask '¿Se ve otra vez la página del servidor en la ventana?')
'Sin hacer clic, escriba 456.'
Step 'el teclado llega a la página tras la página de error' (Ask '¿Termina "Teclas recibidas" en 456?')
'Pulse Ctrl+P, cierre el diálogo de impresión con "Cancelar" y, sin hacer clic, escriba 789.'
Step 'el teclado llega a la página tras el diálogo de impresión' (Ask '¿Termina "Teclas recibidas" en 789?')

# The server is never started again by the run that saw it end: its end is told at once, with
# nothing pressed, and the stopped page's "Volver a abrir Quillora Local" starts a new run.
'Se detiene el servidor local.'
Get-OurServer | ForEach-Object { Stop-Process -Id $_.ProcessId -Force }
Step 'el registro anota cómo terminó el servidor, sin pulsar nada' (Wait-LogLine '] El servidor local terminó' 5)
Step 'la ventana dice al momento que el servidor se detuvo' (
    Ask '¿Dice la ventana, sin haber pulsado nada y en menos de dos segundos, que el servidor de Quillora Local se ha detenido?')
Step 'el primer botón es "Volver a abrir Quillora Local" y tiene el foco' (
    Ask '¿Es "Volver a abrir Quillora Local" el primer botón, y está resaltado como botón con el foco?')
Step 'el servidor no se volvió a iniciar solo' ($null -eq (Get-OurServer))
$started = Count-LogLines 'Servidor local iniciado.'
$available = Count-LogLines 'Servidor disponible.'
'Sin hacer clic, pulse Intro.'
$before_reopen = $launcher.Id
Step 'la ventana anterior se cerró con estado 0' ($launcher.WaitForExit(30000) -and $launcher.ExitCode -eq 0)
Step 'el registro anota la reapertura' (Wait-LogLine '] Quillora Local se cierra: reapertura pedida por el usuario.')
$launcher = $null
$deadline = (Get-Date).AddSeconds(30)
while ($null -eq $launcher -and (Get-Date) -lt $deadline) {
    $launcher = Get-Process -Name 'quillora-local' -ErrorAction SilentlyContinue |
        Where-Object { $_.Path -eq $program -and $_.Id -ne $before_reopen } | Select-Object -First 1
    Start-Sleep -Milliseconds 200
}
Step 'se abrió un Quillora Local nuevo' ($null -ne $launcher)
if ($null -eq $launcher) { "$failures comprobaciones fallaron."; exit 1 }
Step 'el nuevo arranque anota su inicio y su servidor responde' (
    (Wait-LogCount 'Servidor local iniciado.' ($started + 1) 60) -and
    (Wait-LogCount 'Servidor disponible.' ($available + 1) 60))
Step 'hay un solo Quillora Local abierto' (
    @(Get-Process -Name 'quillora-local' -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq $program }).Count -eq 1)
Step 'la página del servidor vuelve a verse' (Ask '¿Se ve otra vez la página del servidor en la ventana?')
Show-NewLines

'Pulse Ctrl++ (Ctrl y la tecla más) dos veces: la página se ve más grande.'
[void](Read-Host 'Pulse Intro cuando lo haya hecho')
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
Step 'el zoom sigue tras cerrar y volver a abrir' (Ask '¿Se ve la página tan grande como antes de cerrar?')

# A till minimised by day and asleep by night: back from either, the page is drawn again,
# checked, and takes the keys without a click.
$redrawn = '] La página responde tras volver a dibujarse.'
$answered = Count-LogLines $redrawn
'Minimice la ventana, vuelva a abrirla desde la barra de tareas y, sin hacer clic en la página, escriba 321.'
Step 'al volver de minimizada se pide dibujar la página y se anota' (
    (Wait-LogLine '] La ventana volvió de minimizada' 120) -and (Wait-LogCount $redrawn ($answered + 1) 30))
Show-NewLines
Step 'el teclado llega a la página tras volver de minimizada' (Ask '¿Se ve la página entera y termina "Teclas recibidas" en 321?')
$answered = Count-LogLines $redrawn
'Suspenda el equipo (Inicio > Inicio/apagado > Suspender), espere un minuto y despiértelo.'
'Sin hacer clic en la página, escriba 654.'
Step 'al despertar se pide dibujar la página y se anota' (
    (Wait-LogLine '] El equipo volvió de la suspensión' 600) -and (Wait-LogCount $redrawn ($answered + 1) 60))
Show-NewLines
Step 'el teclado llega a la página tras la suspensión' (Ask '¿Se ve la página entera, sin zonas en blanco, y termina "Teclas recibidas" en 654?')

# A page that hangs: after 30 s its process is ended and the page loaded again; the program
# never ends for it, even when the engine takes its time to give the new web view.
'Pulse "Correo, ventanas y permisos" y, en esa página, "Colgar la página".'
Step 'la página colgada se anota' (Wait-LogLine '] La página no responde: http://127.0.0.1:8788/pruebas' 120)
Step 'a los 30 s se termina su proceso y se vuelve a cargar' (
    Wait-LogLine '] La página sigue sin responder tras 30 s; se termina su proceso' 60)
Start-Sleep -Seconds 5
Show-NewLines
Step 'el programa sigue abierto tras la página colgada' (-not $launcher.HasExited)
Step 'la caja vuelve sola tras la página colgada' (
    Ask '¿Se ve otra vez la página de pruebas (o, pasados 30 s, un panel con "Reintentar" que la devuelve)?')
'Pulse Ctrl+0 (Ctrl y cero): la página vuelve a su tamaño normal. Cierre la ventana.'
$launcher.WaitForExit()
Show-NewLines
Start-Sleep -Seconds 1
Step 'el servidor local se detuvo con el programa (segundo arranque)' ($null -eq (Get-OurServer))
$launcher = Start-Launcher
Step 'Ctrl+0 sigue tras cerrar y volver a abrir' (Ask '¿Se ve la página a su tamaño normal?')

# A session end: the program opens with the session (the setup program's Run value; set here
# for this folder when there is none, and put back afterwards) and what the page kept is there
# after signing out and in again.
$previous = (Get-ItemProperty -Path $runKey -Name 'Quillora Local' -ErrorAction SilentlyContinue).'Quillora Local'
if ($null -eq $previous) {
    New-ItemProperty -Path $runKey -Name 'Quillora Local' -Value "`"$program`"" -Force | Out-Null
}
Set-Content -Path $marker -Encoding UTF8 -Value @("$(if ($null -eq $previous) { '' } else { $previous })",
                                                  "$(@(Get-Content $log -Encoding UTF8).Count)")
'Escriba en "Venta en curso" una venta, por ejemplo Mesa 4 cafe, y maximice la ventana. No la cierre.'
'Cierre la sesión de Windows (Inicio > su nombre > Cerrar sesión), vuelva a entrar y ejecute:'
'  powershell -ExecutionPolicy Bypass -File .\check-windows.ps1 -TrasCerrarSesion'

# Receipts without a dialog: the till's preferences switch direct printing on, for the system's
# default printer, then for a printer that does not exist. The file is read at each start.
$preferences = Join-Path $env:APPDATA 'Quillora Local\preferencias.json'
$savedPreferences = if (Test-Path $preferences) { [IO.File]::ReadAllBytes($preferences) } else { $null }
function Set-Preferences([string]$json) {
    [IO.File]::WriteAllText($preferences, $json, (New-Object Text.UTF8Encoding $false))
}
$default = Get-CimInstance Win32_Printer -Filter 'Default = TRUE' | Select-Object -First 1
if ($null -eq $default) {
    'No hay impresora predeterminada: elija una en Configuración > Impresoras y escáneres'
    'que imprima sin preguntar nada (una de tickets, o una cola en pausa) y pulse Intro.'
    Read-Host | Out-Null
    $default = Get-CimInstance Win32_Printer -Filter 'Default = TRUE' | Select-Object -First 1
}
Step 'hay una impresora predeterminada' ($null -ne $default)
if ($null -ne $default) {
    "Impresora predeterminada: $($default.Name)"
    Set-Preferences '{ "impresion_directa": true }'
    $launcher = Start-Launcher
    $jobsBefore = @(Get-PrintJob -PrinterName $default.Name -ErrorAction SilentlyContinue).Count
    'Pulse Ctrl+P en la ventana.'
    Step 'Ctrl+P imprime en la predeterminada y lo anota' (Wait-LogLine "] Impreso en $($default.Name): " 60)
    Step 'no apareció ningún diálogo de impresión' (Ask '¿Se imprimió sin que se abriera ningún diálogo ni vista previa?')
    "Trabajos en la cola: antes $jobsBefore, ahora $(@(Get-PrintJob -PrinterName $default.Name -ErrorAction SilentlyContinue).Count)."
    # The page goes on at once after print(): each receipt is the ticket as it was, in order.
    $jobsBefore = @(Get-PrintJob -PrinterName $default.Name -ErrorAction SilentlyContinue).Count
    'Pulse "Cobrar e imprimir" y después "Cobrar e imprimir dos copias" (recargue con F5 entre'
    'uno y otro para que vuelva el ticket).'
    Step 'las tres impresiones se anotan' (Wait-LogLineCount "] Impreso en $($default.Name): " 4 90)
    Step 'ninguna impresión falló' (-not (Select-String -Path $log -Encoding UTF8 -SimpleMatch -Quiet `
        -Pattern 'No se pudo imprimir'))
    Step 'salieron tres tickets completos, ninguno con MESA LIBRE' (
        Ask '¿Salieron tres tickets completos ("TICKET Mesa 4", "2 cafés - Total 4500"), los dos últimos seguidos, y ninguno dice MESA LIBRE?')
    'Pulse con el botón derecho en la página y quite la marca de "Imprimir sin diálogo".'
    Step 'el menú guarda la preferencia' (Wait-LogLine '] Impresión sin diálogo desactivada.' 60)
    Step 'preferencias.json dice impresion_directa: false' (
        (Get-Content $preferences -Raw -Encoding UTF8 | ConvertFrom-Json).impresion_directa -eq $false)
    # Through the dialog too, the receipt is the ticket as it was when the page printed, though
    # the page clears it at once.
    'Pulse F5 para que vuelva el ticket y después "Cobrar e imprimir". En el diálogo que se abre,'
    'pulse Imprimir.'
    Step 'el diálogo muestra el ticket' (
        Ask '¿La vista previa del diálogo mostraba el ticket ("TICKET Mesa 4", "2 cafés - Total 4500") y no MESA LIBRE?')
    Step 'el papel que salió del diálogo es el ticket' (
        Ask '¿El papel que salió es el ticket completo, no MESA LIBRE, y al cerrarse el diálogo la ventana muestra MESA LIBRE?')
    Step 'después del diálogo las teclas van a la página' (
        Ask 'Sin hacer clic, escriba algo: ¿aparece en "Venta en curso"?')
    Show-NewLines
    'Cierre la ventana.'
    $launcher.WaitForExit()

    $missing = 'Impresora que no existe'
    Set-Preferences "{ ""impresion_directa"": true, ""impresora"": ""$missing"" }"
    $launcher = Start-Launcher
    'Pulse "Cobrar e imprimir" en la ventana.'
    Step 'una impresora que no existe se anota con el motivo' (
        Wait-LogLine "] No se pudo imprimir en ${missing}: no existe esa impresora; se abre el diálogo de impresión." 60)
    Step 'se abre el diálogo de impresión con el ticket' (
        Ask '¿Se abrió el diálogo (vista previa) de impresión, y muestra el ticket, no MESA LIBRE?')
    'Cierre el diálogo y después la ventana.'
    $launcher.WaitForExit()
    Show-NewLines
}
# The window as the cashier left it: F11 (Esc is the page's and leaves it full screen), full
# screen and maximised kept across a restart, and a place on no monitor any more (as after one
# was unplugged) giving the centred window of the first start, logged.
function Get-WindowState {
    if (-not (Test-Path $preferences)) { return $null }
    (Get-Content $preferences -Raw -Encoding UTF8 | ConvertFrom-Json).ventana
}
Set-Preferences '{}'
$launcher = Start-Launcher
'Pulse F11 en la ventana y después Esc.'
Step 'F11 pone la ventana a pantalla completa y Esc no la quita' (
    Ask '¿Ocupa la ventana toda la pantalla, sin barra de título ni barra de tareas, también después de Esc?')
'Pulse F11 otra vez.'
Step 'F11 otra vez la devuelve a su tamaño y lugar' (Ask '¿Volvió la ventana al tamaño y lugar que tenía antes?')
'Arrastre la ventana a otro lugar, pulse F11 y cierre la ventana con Alt+F4.'
$launcher.WaitForExit()
Step 'preferencias.json guarda la pantalla completa' ((Get-WindowState).estado -eq 'pantalla_completa')
$launcher = Start-Launcher
Step 'se abre a pantalla completa' (Ask '¿Se abrió la ventana a pantalla completa?')
'Pulse F11, maximice la ventana con el botón de la barra de título y ciérrela.'
Step 'al salir de la pantalla completa vuelve al lugar donde la dejó' (
    Ask '¿Volvió la ventana, al pulsar F11, al lugar al que la arrastró antes?')
$launcher.WaitForExit()
Step 'preferencias.json guarda la ventana maximizada' ((Get-WindowState).estado -eq 'maximizada')
$launcher = Start-Launcher
Step 'se abre maximizada' (Ask '¿Se abrió la ventana maximizada?')
'Cierre la ventana.'
$launcher.WaitForExit()
Set-Preferences '{ "ventana": { "estado": "normal", "x": 30000, "y": 30000, "ancho": 900, "alto": 600 } }'
$launcher = Start-Launcher
Step 'una posición fuera de toda pantalla se anota' (
    Wait-LogLine '] La posición guardada de la ventana (30000, 30000) no cae en ninguna pantalla; la ventana se abre centrada.' 30)
Step 'y la ventana se abre centrada, como en el primer arranque' (
    Ask '¿Se abrió la ventana centrada en la pantalla principal, del tamaño de siempre?')
'Cierre la ventana.'
$launcher.WaitForExit()
Show-NewLines

if ($null -ne $savedPreferences) { [IO.File]::WriteAllBytes($preferences, $savedPreferences) }
elseif (Test-Path $preferences) { Remove-Item $preferences }

if ($failures -gt 0) { "$failures comprobaciones fallaron."; exit 1 }
'Todas las comprobaciones pasaron.'
