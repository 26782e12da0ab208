/*
 * Answers bridge messages from a window's page by their "kind". "invoke" messages go to invoke,
 * which hands the command name, the argument JSON and the window label to the program's invoke
 * handler together with a ScriptReply. "op" messages are checked against the capability and then
 * carried out by operate, on a window or through the opener. Anything else is refused. Error
 * values are always sent as JSON string text, so the page rejects with a plain string.
 */
#include "gtk/bridge_router.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "gtk/handles.h"
#include "gtk/script_reply.h"

namespace webshell::gtk {
namespace {

// Gives none when the property is missing or is not a string; a null conversion result becomes an
// empty string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GCharPtr text(jsc_value_to_string(value.get()));
  return std::string(text ? text.get() : "");
}

// Quotes and escapes the text as a JSON string literal, e.g. abc becomes "abc", so the page's
// JSON.parse yields a string.
std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

void BridgeRouter::route(const std::string& label, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  // A message that is not an object has no kind and ends in the invalid-message answer.
  const auto kind = jsc_value_is_object(message) ? string_property(message, "kind") : std::nullopt;
  if (kind == "invoke") {
    invoke(label, message, reply);
    return;
  }
  const auto operation = kind == "op" ? string_property(message, "op") : std::nullopt;
  if (!operation) {
    answer_now(reply, context, false, json_text("mensaje del puente no válido"));
    return;
  }
  // Every shell operation, including event:listen, must be granted to this window's label before
  // it runs.
  if (!allows(capability_, label, *operation)) {
    answer_now(reply, context, false, json_text(not_allowed(*operation, label)));
    return;
  }
  const auto answer = operate(label, *operation, message);
  // On success operate's JSON text is sent unchanged; on failure its error text is quoted first.
  answer_now(reply, context, answer.has_value(), answer ? *answer : json_text(answer.error()));
}

void BridgeRouter::invoke(const std::string& label, JSCValue* message,
                          WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  const auto command = string_property(message, "command");
  if (!command) {
    answer_now(reply, context, false, json_text("mensaje del puente no válido"));
    return;
  }
  GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
  // Missing or undefined args, or args that fail to convert, reach the handler as "{}".
  GCharPtr args_json(args && !jsc_value_is_undefined(args.get()) ? jsc_value_to_json(args.get(), 0)
                                                                 : nullptr);
  // Shared, so the handler may keep the reply and settle it later from another thread.
  auto handle = std::make_shared<ScriptReply>(reply, context);
  const bool known = handlers_.invoke &&
                     handlers_.invoke(app_, *command, args_json ? args_json.get() : "{}", label, handle);
  // When no handler is set or it returns false, the reply fails with the not-found text; if the
  // handler had already settled the reply, this call is ignored.
  if (!known) handle->error(json_text(command_not_found(*command)));
}

vexa::Result<std::string> BridgeRouter::operate(const std::string& label,
                                                const std::string& operation, JSCValue* message) {
  // Listening needs no work from the shell beyond the grant check; the page keeps its own listener
  // list.
  if (operation == op::kListen) return std::string("null");
  if (operation == op::kListWindows) return nlohmann::json(windows_.labels()).dump();
  if (operation == op::kOpenUrl) {
    const auto url = string_property(message, "url");
    if (!url || !in_opener_scope(capability_, *url))
      return vexa::fail("la dirección no está en el ámbito del opener");
    if (auto opened = open_url(*url); !opened) return vexa::fail_text(opened.error());
    return std::string("null");
  }

  // These two act on the calling window; the other window operations use the "label" property of
  // the message.
  const bool on_caller = operation == op::kStartDragging || operation == op::kToggleMaximize;
  const auto target = on_caller ? std::optional(label) : string_property(message, "label");
  ShellWindow* window = target ? windows_.find(*target) : nullptr;
  // A message without a label fails as "window not found: " with an empty name.
  if (window == nullptr) return vexa::fail("window not found: {}", target.value_or(""));
  if (operation == op::kShow) window->show();
  else if (operation == op::kHide) window->hide();
  else if (operation == op::kSetFocus) window->focus();
  else if (operation == op::kStartDragging) window->start_dragging();
  else if (operation == op::kToggleMaximize) window->toggle_maximize();
  else return vexa::fail("operación desconocida: {}", operation);
  return std::string("null");
}

vexa::Status BridgeRouter::open_url(const std::string& url) {
  // The program's hook, when set, takes the place of GIO's default handler.
  if (handlers_.open_url) return handlers_.open_url(url);
  GError* raw_error = nullptr;
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (error) return vexa::fail("{}", error->message);
  return {};
}

}  // namespace webshell::gtk
