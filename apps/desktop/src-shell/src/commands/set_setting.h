#pragma once

#include "settings/settings.h"
#include "webshell/app.h"

namespace vexaro::commands {

// The command body: store, save, send the event, then carry out the setting's effect.
void set_setting(webshell::App& app, const settings::Setting& setting);

}  // namespace vexaro::commands
