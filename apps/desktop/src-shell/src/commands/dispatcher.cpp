/*
 * Routes each page command by name to a body and makes sure every known name gets answered.
 * dispatch finds the name in a fixed table, parses the arguments once into CommandArgs and bundles
 * environment, app, arguments and reply handle into a Call. Most bodies return an Answer that the
 * answers wrapper turns into an ok or error reply. The two phone-list bodies reply on their own,
 * and install_update hands the reply handle to the updater to answer later. Services are fetched
 * from the app's shared state on each access rather than kept in the Call.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "commands/args.h"
#include "commands/set_setting.h"
#include "commands/shell_commands.h"
#include "core/context.h"
#include "core/events.h"
#include "core/states.h"
#include "core/windows.h"
#include "glasses/link.h"
#include "remote/state.h"
#include "settings/settings.h"
#include "vexa/base/json.h"

namespace vexaro {
namespace commands {
namespace {

using vexa::json::Json;

// Thread: the event-loop thread. One call being answered.
struct Call {
  // These are references borrowed from dispatch, so a Call must not outlive the dispatch call that
  // built it.
  const CommandEnv& env;
  webshell::App& app;
  const CommandArgs& args;
  // Owned for this one call; a body that answers later passes this handle on instead of replying.
  webshell::ReplyHandle reply;

  // Each accessor dereferences a pointer held in the shared Services state, so those services must
  // be set up before any command runs.
  [[nodiscard]] GlassesWorkspace& workspace() const { return *app.state<Services>().workspace; }
  [[nodiscard]] RemoteService& remote() const { return *app.state<Services>().remote; }
  [[nodiscard]] UpdaterService& updater() const { return *app.state<Services>().updater; }
  [[nodiscard]] PcvrService& pcvr() const { return *app.state<Services>().pcvr; }
  [[nodiscard]] MocapService& mocap() const { return *app.state<Services>().mocap; }
  [[nodiscard]] link::GlassesLink& glasses() const { return app.state<link::GlassesLink>(); }

  // An error Answer is sent as a JSON string, so its message is quoted and escaped. A success
  // Answer is sent as its JSON text unchanged.
  void answer(const Answer& answer) const {
    if (answer) {
      reply->ok(*answer);
    } else {
      reply->error(vexa::json::compact(Json(answer.error())));
    }
  }
};

// Converts a service's JSON result to reply text and passes any error message through unchanged.
Answer encode(const vexa::Result<Json>& result) {
  if (!result) return std::unexpected(result.error());
  return vexa::json::compact(*result);
}

// Passes an argument failure on as the answer.
template <class T>
std::unexpected<std::string> failure(const vexa::Result<T>& result) {
  return std::unexpected(result.error());
}

// Renames the phone record's fields for the page: fp becomes id and last_seen becomes lastSeen.
std::string phone_list_json(const std::vector<PairedPhone>& phones) {
  Json list = Json::array();
  for (const PairedPhone& phone : phones) {
    Json item = Json::object();
    item["id"] = phone.fp;
    item["name"] = phone.name;
    item["lastSeen"] = phone.last_seen;
    list.push_back(std::move(item));
  }
  return vexa::json::compact(list);
}

// The bodies that live in the dispatcher.

// `launch` and `stop_space`: there is no space to start or stop on this platform.
Answer no_space(Call&) { return "null"; }

// Always false, in line with launch and stop_space having nothing to run.
Answer space_running(Call&) { return "false"; }

Answer tracking(Call& call) {
  const auto device = call.glasses().current_device();
  // The age check uses the clock held in env rather than the system clock directly, so it follows
  // whatever clock dispatch was given.
  return link::tracking_live(device.get(), call.env.clock.now()) ? "true" : "false";
}

Answer glasses_state(Call& call) {
  link::GlassesLink& glasses = call.glasses();
  std::string model;
  bool connected = false;
  {
    // Both fields are copied under the info mutex so connected and model come from the same
    // moment. The lock is released before any JSON is built.
    std::lock_guard lock(glasses.info->mutex);
    model = glasses.info->value.model;
    connected = glasses.info->value.connected;
  }
  Json state = Json::object();
  state["connected"] = connected;
  // The page expects an empty model while nothing is connected, whatever the link holds.
  state["model"] = connected ? model : std::string();
  // The screen flag is true only while connected and only when the config snapshot's profile has a
  // screen.
  state["screen"] = connected && link::profile_has_screen(glasses.config_snapshot());
  return vexa::json::compact(state);
}

Answer recenter(Call& call) {
  // With no current device this does nothing and still answers null.
  if (const auto device = call.glasses().current_device()) call.workspace().recenter_device(*device);
  return "null";
}

Answer app_version(Call&) { return vexa::json::compact(Json(std::string(kAppVersion))); }

Answer monitors(Call& call) {
  GlassesWorkspace& workspace = call.workspace();
  // A published state, when there is one, wins over the stored one that the workspace loads.
  if (auto published = workspace.published_monitors_state())
    return vexa::json::compact(*published);
  return vexa::json::compact(workspace.load_monitors_state());
}

// Unless env reports an Arm64 machine, this either queues a new monitor or starts the driver
// install. An unset native_machine counts as not Arm64.
Answer add_monitor(Call& call) {
  // The virtual display driver has no ARM64 build.
  if (call.env.native_machine && call.env.native_machine() == vexa::env::Machine::Arm64)
    return "null";
  GlassesWorkspace& workspace = call.workspace();
  if (workspace.vda_device_present()) {
    workspace.submit_add_monitor();
  } else {
    // The install adds the monitor itself once the driver is there.
    workspace.start_driver_install(call.app);
  }
  return "null";
}

Answer set_setting(Call& call) {
  const auto setting = call.args.setting("setting");
  // An absent or undecodable setting is answered with the CommandArgs error, and nothing is
  // stored.
  if (!setting) return failure(setting);
  commands::set_setting(call.app, *setting);
  return "null";
}

Answer remote_state(Call& call) {
  // Reads the pairing snapshot from the Remote state directly rather than through RemoteService.
  return events::serialize_pairing_state(call.app.state<Remote>().pairing_snapshot());
}

void remote_phones(Call& call) {
  reply_phone_list(call.remote().list_paired_phones(), *call.reply);
}

Answer pcvr_start(Call& call) {
  const auto phone = call.args.optional_text("phone");
  if (!phone) return failure(phone);
  // Any value other than exactly "android" or "ios", including a missing key or null, starts setup
  // with PhoneOs::None.
  pcvr::PhoneOs os = pcvr::PhoneOs::None;
  if (*phone == "android") {
    os = pcvr::PhoneOs::Android;
  } else if (*phone == "ios") {
    os = pcvr::PhoneOs::Ios;
  }
  call.pcvr().start_setup(call.app, os);
  return "null";
}

// The bodies of the glasses workspace.

Answer remove_monitor(Call& call) {
  const auto id = call.args.u32("id");
  if (!id) return failure(id);
  // id must be a JSON integer in u32 range. For example, {"id": 2} submits removal of monitor 2,
  // while {"id": 2.0} is refused.
  call.workspace().submit_remove_monitor(*id);
  return "null";
}

Answer set_monitor_resolution(Call& call) {
  const auto id = call.args.u32("id");
  if (!id) return failure(id);
  const auto width = call.args.u32("width");
  if (!width) return failure(width);
  const auto height = call.args.u32("height");
  if (!height) return failure(height);
  // Keys are checked in the order id, width, height, and the first bad one is the one reported.
  // The workspace call takes width and height before id.
  call.workspace().submit_resize_monitor(*width, *height, *id);
  return "null";
}

Answer replay_guide(Call& call) { return encode(call.workspace().replay_guide()); }

Answer list_display_controls(Call& call) {
  return encode(call.workspace().list_display_controls());
}

Answer set_display_control(Call& call) {
  const auto id = call.args.text("id");
  if (!id) return failure(id);
  const auto value = call.args.number("value");
  if (!value) return failure(value);
  // value may be any JSON number and is narrowed to float before it reaches the workspace.
  return encode(call.workspace().set_display_control(*id, *value));
}

Answer refresh_display_controls(Call& call) {
  return encode(call.workspace().refresh_display_controls());
}

// The shell's own commands.

Answer set_compact(Call& call) {
  const auto compact = call.args.boolean("compact");
  if (!compact) return failure(compact);
  // The compact flag is applied using the main window configuration captured in env.
  return commands::set_compact(call.app, call.env.main_window, *compact);
}

Answer get_settings(Call& call) { return commands::get_settings(call.app); }

Answer set_launch_at_login(Call& call) {
  const auto on = call.args.boolean("on");
  if (!on) return failure(on);
  return commands::set_launch_at_login(*on);
}

Answer get_launch_at_login(Call&) { return commands::get_launch_at_login(); }

Answer request_permission(Call& call) {
  const auto kind = call.args.text("kind");
  if (!kind) return failure(kind);
  return commands::request_permission(*kind);
}

Answer permissions_status(Call&) { return commands::permissions_status(); }

Answer quit(Call& call) { return commands::quit(call.app); }

// The bodies of the remote host.

void remote_forget(Call& call) {
  const auto id = call.args.text("id");
  // call.answer returns void, so returning it here sends the error and ends the body.
  if (!id) return call.answer(failure(id));
  call.remote().forget_phone(*id);
  // The list is read again after forgetting, so the reply reflects the change.
  reply_phone_list(call.remote().list_paired_phones(), *call.reply);
}

// The pause's retry: the running host checks codes again and keeps a connected phone's session;
// with no host running, the link comes on as its setting turns it on.
Answer remote_end_pause(Call& call) {
  // When end_pairing_pause reports no running host, turning RemoteOn on through set_setting both
  // stores the setting and starts the host.
  if (!call.remote().end_pairing_pause(call.app))
    commands::set_setting(call.app, settings::RemoteOn{true});
  return "null";
}

// The bodies of the updater, PC VR and motion capture.

Answer pcvr_status(Call& call) { return encode(call.pcvr().pcvr_status()); }
Answer pcvr_open_steamvr(Call& call) { return encode(call.pcvr().pcvr_open_steamvr()); }
Answer pcvr_open_dashboard(Call& call) { return encode(call.pcvr().pcvr_open_dashboard()); }
Answer pcvr_get_steamvr(Call& call) { return encode(call.pcvr().pcvr_get_steamvr()); }
Answer mocap_status(Call& call) { return encode(call.mocap().mocap_status()); }

Answer mocap_camera(Call& call) {
  const auto name = call.args.text("name");
  if (!name) return failure(name);
  return encode(call.mocap().mocap_camera(*name));
}

Answer mocap_calibrate(Call& call) { return encode(call.mocap().mocap_calibrate()); }
Answer mocap_moved(Call& call) { return encode(call.mocap().mocap_moved()); }
Answer update_ready(Call& call) { return encode(call.updater().update_ready()); }

// Answered later, from the shell's async runtime.
void install_update(Call& call) { call.updater().install_update(call.app, call.reply); }

// A body that answers before it returns.
template <Answer (*kBody)(Call&)>
void answers(Call& call) {
  // Sends whatever the body returned, ok or error, before returning, so these bodies never need
  // the reply handle themselves.
  call.answer(kBody(call));
}

struct Command {
  std::string_view name;
  void (*body)(Call&);
};

// Searched linearly by exact name, so the first match wins and each name must appear once. A body
// not wrapped in answers must reply on its own.
constexpr std::array kCommands = {
    Command{"launch", answers<no_space>},
    Command{"stop_space", answers<no_space>},
    Command{"space_running", answers<space_running>},
    Command{"tracking", answers<tracking>},
    Command{"glasses_state", answers<glasses_state>},
    Command{"recenter", answers<recenter>},
    Command{"app_version", answers<app_version>},
    Command{"monitors", answers<monitors>},
    Command{"add_monitor", answers<add_monitor>},
    Command{"remove_monitor", answers<remove_monitor>},
    Command{"set_monitor_resolution", answers<set_monitor_resolution>},
    Command{"replay_guide", answers<replay_guide>},
    Command{"list_display_controls", answers<list_display_controls>},
    Command{"set_display_control", answers<set_display_control>},
    Command{"refresh_display_controls", answers<refresh_display_controls>},
    Command{"set_setting", answers<set_setting>},
    Command{"get_settings", answers<get_settings>},
    Command{"set_compact", answers<set_compact>},
    Command{"set_launch_at_login", answers<set_launch_at_login>},
    Command{"get_launch_at_login", answers<get_launch_at_login>},
    Command{"request_permission", answers<request_permission>},
    Command{"permissions_status", answers<permissions_status>},
    Command{"quit", answers<quit>},
    Command{"remote_state", answers<remote_state>},
    Command{"remote_phones", remote_phones},
    Command{"remote_forget", remote_forget},
    Command{"remote_end_pause", answers<remote_end_pause>},
    Command{"pcvr_status", answers<pcvr_status>},
    Command{"pcvr_start", answers<pcvr_start>},
    Command{"pcvr_open_steamvr", answers<pcvr_open_steamvr>},
    Command{"pcvr_open_dashboard", answers<pcvr_open_dashboard>},
    Command{"pcvr_get_steamvr", answers<pcvr_get_steamvr>},
    Command{"mocap_status", answers<mocap_status>},
    Command{"mocap_camera", answers<mocap_camera>},
    Command{"mocap_calibrate", answers<mocap_calibrate>},
    Command{"mocap_moved", answers<mocap_moved>},
    Command{"update_ready", answers<update_ready>},
    Command{"install_update", install_update},
};
// Adding or removing an entry fails the build until this count is updated.
static_assert(kCommands.size() == 38);

}  // namespace

CommandEnv product_command_env() {
  // Binds the system clock, the OS architecture query and the main window configuration for real
  // use.
  return CommandEnv{vexa::SystemClock::get(), vexa::env::native_machine, main_window_config()};
}

bool dispatch(const CommandEnv& env, webshell::App& app, std::string_view command,
              std::string_view args_json, webshell::ReplyHandle reply) {
  // Names match whole and byte for byte: no case folding, no prefixes.
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [&](const Command& entry) { return entry.name == command; });
  if (found == kCommands.end()) return false;
  // Arguments are parsed only for known names, once per call, before the body runs.
  const CommandArgs args(command, args_json);
  Call call{env, app, args, std::move(reply)};
  // A true return means only that a body ran; whether a reply has been sent yet depends on the
  // body.
  found->body(call);
  return true;
}

void reply_phone_list(const std::vector<PairedPhone>& phones, webshell::Reply& reply) {
  reply.ok(phone_list_json(phones));
}

}  // namespace commands

bool invoke_handler(webshell::App& app, std::string_view command, std::string_view args_json,
                    std::string_view /*window*/, webshell::ReplyHandle reply) {
  // A fresh environment is built for each call, and the window name is not used.
  return commands::dispatch(commands::product_command_env(), app, command, args_json,
                            std::move(reply));
}

}  // namespace vexaro
