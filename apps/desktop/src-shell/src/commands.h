#pragma once

#include <string_view>

#include "webshell/app.h"

namespace vexaro {

// The page's command dispatcher. Returns false for a name it does not know.
bool invoke_handler(webshell::App& app, std::string_view command, std::string_view args_json,
                    std::string_view window, webshell::ReplyHandle reply);

}  // namespace vexaro
