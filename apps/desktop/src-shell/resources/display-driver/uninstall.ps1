# Stand-in uninstall script of the SudoVDA package. The program runs it with no arguments after it
# removed the driver's devices, and relies only on its exit code: 0 when done.
$ErrorActionPreference = 'Stop'
exit 0
