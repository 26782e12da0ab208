#include "webshell/application.h"

namespace webshell {

// Stands until the desktop backend is built into this library.
vexa::Result<std::unique_ptr<Application>> build_application(Context /*context*/,
                                                             Handlers /*handlers*/) {
  return vexa::fail("no hay un backend de escritorio en esta compilación");
}

}  // namespace webshell
