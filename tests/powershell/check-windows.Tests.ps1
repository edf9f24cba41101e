# The log-reading functions of scripts/check-windows.ps1, taken out of the script as they are
# written there and run on sample launcher logs. The script itself starts the program, so only
# its function definitions are loaded.

BeforeAll {
    $script = Join-Path $PSScriptRoot '..\..\scripts\check-windows.ps1'
    $tokens = $null; $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($script, [ref]$tokens, [ref]$errors)
    $wanted = 'Count-LogLines', 'Wait-LogCount', 'Wait-LogLine'
    $definitions = $ast.FindAll({
        param($node)
        $node -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $wanted -contains $node.Name
    }, $false)
    foreach ($definition in $definitions) { . ([scriptblock]::Create($definition.Extent.Text)) }

    # A log as the launcher writes it: UTF-8 without a byte-order mark, "[seconds] message".
    function Write-SampleLog([string[]]$messages) {
        $text = ($messages | ForEach-Object { "[1765700000] $_" }) -join "`n"
        [IO.File]::WriteAllText($log, "$text`n", (New-Object Text.UTF8Encoding $false))
    }
}

Describe 'the functions are there' {
    It 'finds <_> in the script' -ForEach @('Count-LogLines', 'Wait-LogCount', 'Wait-LogLine') {
        Get-Command $_ -CommandType Function | Should -Not -BeNullOrEmpty
    }
}

Describe 'lines of this start' {
    BeforeEach {
        $log = Join-Path $TestDrive 'servidor-local.log'
        Write-SampleLog @(
            'El proceso principal del motor web terminó (fallo del proceso); se vuelve a cargar http://127.0.0.1:8788/.',
            'Quillora Local se inicia.',
            'El proceso principal del motor web terminó (cierre ordenado con la página abierta); se vuelve a cargar http://127.0.0.1:8788/.',
            'La ventana volvió de minimizada; se pide al motor web que vuelva a dibujar la página y se comprueba que responde.',
            'La página responde tras volver a dibujarse.')
        $firstLine = 1  # the first line was an earlier start's
    }

    It 'counts only the lines written since the start, accents included' {
        Count-LogLines '] El proceso principal del motor web terminó' | Should -Be 1
        Count-LogLines 'volver a dibujarse.' | Should -Be 1
        Count-LogLines 'no está' | Should -Be 0
    }
    It 'counts nothing when the start has written nothing yet' {
        $firstLine = 5
        Count-LogLines 'La página' | Should -Be 0
    }
    It 'counts nothing when there is no log' {
        $log = Join-Path $TestDrive 'no-existe.log'
        Count-LogLines 'La página' | Should -Be 0
    }
    It 'a one-line log is still read as lines' {
        Write-SampleLog @('La página responde tras volver a dibujarse.')
        $firstLine = 0
        Count-LogLines 'responde' | Should -Be 1
        Wait-LogLine 'responde' 1 | Should -BeTrue
    }
    It 'finds a line of this start and not one of an earlier start' {
        Wait-LogLine 'cierre ordenado con la página abierta' 1 | Should -BeTrue
        Wait-LogLine '(fallo del proceso)' 1 | Should -BeFalse
    }
    It 'waits for as many lines as asked, and gives up after the time given' {
        Wait-LogCount 'El proceso principal del motor web terminó' 1 1 | Should -BeTrue
        Wait-LogCount 'El proceso principal del motor web terminó' 2 1 | Should -BeFalse
    }
}
