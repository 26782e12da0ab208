#include "gtk/script_reply.h"

#include <nlohmann/json.hpp>

#include "gtk/main_loop.h"

namespace webshell::gtk {
namespace {

void release(WebKitScriptMessageReply* reply, JSCContext* context) {
  post_to_main([reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const std::string& json_text) {
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, json_text.c_str()));
  if (!value) {
    jsc_context_clear_exception(context);
    ok = false;
    const auto text = nlohmann::json("respuesta que no es JSON").dump();
    value.reset(jsc_value_new_from_json(context, text.c_str()));
  }
  GObjectPtr<JSCValue> answer(jsc_value_new_object(context, nullptr, nullptr));
  GObjectPtr<JSCValue> flag(jsc_value_new_boolean(context, ok));
  jsc_value_object_set_property(answer.get(), "ok", flag.get());
  jsc_value_object_set_property(answer.get(), "value", value.get());
  webkit_script_message_reply_return_value(reply, answer.get());
}

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(context))) {}

ScriptReply::~ScriptReply() {
  // A reply that was never given leaves the page's promise open; the references still go.
  if (!settled()) release(reply_, context_);
}

void ScriptReply::deliver(bool ok, std::string json_text) {
  auto* reply = reply_;
  auto* context = context_;
  post_to_main([reply, context, ok, text = std::move(json_text)] {
    answer_now(reply, context, ok, text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace webshell::gtk
