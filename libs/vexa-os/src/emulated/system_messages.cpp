/*
 * Stands in for two Windows error facilities: the Spanish message text for a fixed set of Win32
 * failures, and a map from POSIX errno values to Win32 error numbers.
 */
#include "emulated/system_messages.h"

#include <cerrno>

namespace vexa_os::emulated {

// The cases are the HRESULTs 0x80070000 | code. Each code that win32_error_from_errno produces has
// a message here; 31, its fallback, gives 0x8007001F. Texts end with "\r\n", and "%1" is left
// unexpanded.
std::optional<std::string> win32_message(std::uint32_t hresult) {
  switch (hresult) {
    case 0x80070002: return "El sistema no puede encontrar el archivo especificado.\r\n";
    case 0x80070003: return "El sistema no puede encontrar la ruta especificada.\r\n";
    case 0x80070005: return "Acceso denegado.\r\n";
    case 0x8007000D: return "Los datos no son válidos.\r\n";
    case 0x8007001F: return "Uno de los dispositivos conectados al sistema no funciona.\r\n";
    case 0x80070057: return "El parámetro no es correcto.\r\n";
    case 0x80070070: return "No hay espacio suficiente en el disco.\r\n";
    case 0x8007007A:
      return "El área de datos transferida a una llamada del sistema es demasiado pequeña.\r\n";
    case 0x800700B7: return "No se puede crear un archivo que ya existe.\r\n";
    case 0x800700C1: return "%1 no es una aplicación Win32 válida.\r\n";
    case 0x80070103: return "No hay más datos disponibles.\r\n";
    case 0x80070490: return "Elemento no encontrado.\r\n";
    case 0x800704C7: return "El usuario canceló la operación.\r\n";
    case 0x80070BC3: return "El sistema necesita reiniciarse para completar la operación.\r\n";
    default: return std::nullopt;
  }
}

// Any errno not listed becomes 31.
std::uint32_t win32_error_from_errno(int error) {
  switch (error) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOEXEC: return 193;
    case EEXIST: return 183;
    case ENOSPC: return 112;
    case EINVAL: return 87;
    default: return 31;
  }
}

}  // namespace vexa_os::emulated
