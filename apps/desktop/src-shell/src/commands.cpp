/*
 * Answers the page's get_settings and set_setting commands straight from the settings module and
 * returns false for any other name, so the caller can report it unknown. Each failure goes out as
 * a JSON string error reply.
 */
#include "commands.h"

#include "settings.h"
#include "vexa/base/json.h"

namespace vexaro {

bool invoke_handler(webshell::App& app, std::string_view command, std::string_view args_json,
                    std::string_view /*window*/, webshell::ReplyHandle reply) {
  if (command == "get_settings") {
    reply->ok(settings::serialize_settings(settings::settings_snapshot(app)));
    return true;
  }
  if (command == "set_setting") {
    auto args = vexa::json::parse_strict(args_json);
    if (!args || !args->is_object() || !args->contains("setting")) {
      reply->error(vexa::json::compact(vexa::json::Json(
          "invalid args `setting` for command `set_setting`: command set_setting missing "
          "required key setting")));
      return true;
    }
    // The value is turned back into compact JSON text because the settings deserializer reads
    // text, not a parsed value.
    auto setting = settings::deserialize_setting(vexa::json::compact((*args)["setting"]));
    if (!setting) {
      reply->error(vexa::json::compact(vexa::json::Json(
          "invalid args `setting` for command `set_setting`: " + setting.error())));
      return true;
    }
    settings::set_setting(app, *setting);
    reply->ok("null");
    return true;
  }
  return false;
}

}  // namespace vexaro
