#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "gtk/handles.h"
#include "webshell/app.h"

namespace webshell::gtk {

// The answer to one message of the page's bridge: settles the page's promise with {ok, json},
// `json` the reply's JSON text as a string, which the page's bridge parses (never script text).
// Thread: any; the webview objects are touched on the main loop only.
class ScriptReply final : public Reply {
 public:
  // Keeps its own references to `reply` and `context` (the context of the message's value).
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~ScriptReply() override;
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

 protected:
  void deliver(bool ok, std::string json_text) override;

 private:
  WebKitScriptMessageReply* reply_;  // owned reference, released on the main loop
  JSCContext* context_;              // owned reference, released on the main loop
};

// Main thread: answers `reply` at once. Text that is not JSON is answered as a failure.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const std::string& json_text);

}  // namespace webshell::gtk
