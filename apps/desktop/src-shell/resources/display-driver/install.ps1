# Stand-in install script of the SudoVDA package. The program runs it as
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File install.ps1 -Pkg <copy>
# and relies only on its exit code: 0 when the package in <copy> is ready to install.
param([Parameter(Mandatory = $true)][string]$Pkg)

$ErrorActionPreference = 'Stop'
foreach ($name in 'SudoVDA.dll', 'SudoVDA.inf', 'sudovda.cat') {
    if (-not (Test-Path -LiteralPath (Join-Path $Pkg $name))) {
        Write-Output "falta $name"
        exit 1
    }
}
exit 0
