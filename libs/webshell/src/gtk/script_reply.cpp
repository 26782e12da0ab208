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
  // The text goes as it is, for the page's bridge to parse: an object built here would reach the
  // page with its keys in another order.
  std::string text = json_text;
  if (!nlohmann::json::accept(text)) {
    ok = false;
    text = nlohmann::json("respuesta que no es JSON").dump();
  }
  GObjectPtr<JSCValue> answer(jsc_value_new_object(context, nullptr, nullptr));
  GObjectPtr<JSCValue> flag(jsc_value_new_boolean(context, ok));
  // Accepted JSON text is valid UTF-8 without a NUL byte.
  GObjectPtr<JSCValue> json(jsc_value_new_string(context, text.c_str()));
  jsc_value_object_set_property(answer.get(), "ok", flag.get());
  jsc_value_object_set_property(answer.get(), "json", json.get());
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
