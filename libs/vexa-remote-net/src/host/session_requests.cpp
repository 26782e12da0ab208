/*
 * Serves a session's control messages from the phone. handle_phone_message picks each message by
 * its variant index and either forwards it to the session's media, sets the clipboard or answers
 * directly. Monitor, resolution and arrangement changes run on the host's worker and are awaited.
 * list_phone_displays builds the phone's display view, dropping zero-sized displays and marking
 * the session's own monitors kind 2. send_display_list sends that view with each kind-0 display's
 * modes first, and update_displays resends it only on change and reopens the streams of resized
 * displays.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/session.h"
#include "vexa/base/log.h"
#include "vexa_os/virtual_monitor_limits.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

// Fields follow DisplayRecord's member order, and kind is cast straight into the wire enum.
wire::DisplayRecord to_record(const vexa_os::DisplayInfo& display) {
  return wire::DisplayRecord{display.id,
                             display.name,
                             display.width,
                             display.height,
                             display.refresh_hz,
                             static_cast<wire::DisplayKind>(display.kind),
                             display.primary,
                             display.x,
                             display.y,
                             display.logical_width,
                             display.logical_height};
}

// Searches the phone's view of the displays, so zero-sized displays are not found and own monitors
// come back as kind 2.
std::optional<vexa_os::DisplayInfo> find_display(PhoneSession& session, std::uint32_t id) {
  for (auto& display : list_phone_displays(session)) {
    if (display.id == id) return display;
  }
  return std::nullopt;
}

bool room_for(vexa_os::HostPlatform& platform, std::uint64_t limit) {
  auto displays = platform.virtual_displays();
  return displays != nullptr && displays->room_for(limit);
}

asio::awaitable<void> add_monitor(PhoneSession& session, const pm::AddMonitor& request) {
  if (!vexa_os::virtual_size_fits(request.width, request.height) || !vexa_os::virtual_refresh_fits(request.refresh)) {
    vexa::log::info(kTarget, "no se agrega otro monitor: {}x{} a {} Hz es más de lo que se le pide al driver",
                    request.width, request.height, request.refresh);
    // A refused size still gets a display list back, as every path of add_monitor does.
    send_display_list(session, current_display_list(session));
    co_return;
  }
  const auto platform = session.host->platform;
  const std::uint64_t limit = session.monitor_limit.load();
  // The name comes from the count of own monitors: with two already, the new one is "Vexaro 3".
  const std::string name = fmt::format("Vexaro {}", session.own_monitors_copy().size() + 1);
  struct Outcome {
    bool room = false;
    std::optional<vexa::Result<vexa_os::AddedMonitor>> added;
  };
  // Adding a monitor can take seconds; the host's thread serves everyone else meanwhile.
  const auto add = [&]() {
    Outcome result;
    result.room = room_for(*platform, limit);
    if (!result.room) return result;
    if (auto displays = platform->virtual_displays()) {
      result.added = displays->add_virtual_monitor(request.width, request.height, request.refresh, name);
    }
    return result;
  };
  const Outcome outcome = co_await session.host->worker->run(add);
  if (!outcome.room) {
    vexa::log::info(kTarget, "no se agrega otro monitor: no cabe en el teléfono");
  } else if (outcome.added && *outcome.added) {
    if (!(*outcome.added)->owned) {
      std::lock_guard lock(session.own_monitors_mutex);
      session.own_monitors.push_back((*outcome.added)->id);
    }
  } else if (outcome.added) {
    session.host->events(host_event::Error{fmt::format("no se pudo crear el monitor: {}", outcome.added->error())});
  }
  send_display_list(session, current_display_list(session));
}

asio::awaitable<void> remove_monitor(PhoneSession& session, std::uint32_t id) {
  const auto platform = session.host->platform;
  bool own = false;
  {
    std::lock_guard lock(session.own_monitors_mutex);
    own = std::find(session.own_monitors.begin(), session.own_monitors.end(), id) != session.own_monitors.end();
  }
  const auto remove = [platform, id] {
    if (auto displays = platform->virtual_displays()) displays->remove_virtual_monitor(id);
  };
  // For its own monitor the session first stops the display's stream and waits for it to end, then
  // removes the monitor, then drops the id and resends the list.
  if (own) {
    if (session.media) co_await session.media->stop_stream(id);
    co_await session.host->worker->run(remove);
    {
      std::lock_guard lock(session.own_monitors_mutex);
      std::erase(session.own_monitors, id);
    }
    send_display_list(session, current_display_list(session));
    co_return;
  }
  // Other displays are removed only when the phone's view gives them kind 1, and this branch sends
  // no list.
  const auto display = find_display(session, id);
  if (display && display->kind == 1) co_await session.host->worker->run(remove);
}

asio::awaitable<void> set_resolution(PhoneSession& session, const pm::SetResolution& request) {
  const auto display = find_display(session, request.display);
  // Unknown displays and zero sizes are ignored.
  if (!display || request.width == 0 || request.height == 0) co_return;
  // Kinds 1 and 2 take the virtual path, and kind 2 includes the session's own monitors.
  const bool virtual_display = display->kind == 1 || display->kind == 2;
  // A physical display takes the nearest mode it offers; a virtual one would take any size.
  if (virtual_display && !vexa_os::virtual_size_fits(request.width, request.height)) co_return;
  const auto platform = session.host->platform;
  const auto set_mode = [&]() {
    if (!virtual_display) return platform->set_physical_mode(request.display, request.width, request.height);
    auto displays = platform->virtual_displays();
    return displays != nullptr && displays->set_virtual_mode(request.display, request.width, request.height);
  };
  const bool changed = co_await session.host->worker->run(set_mode);
  // fast_refresh is set only when the platform reports the change.
  if (changed) session.fast_refresh = 20;
}

asio::awaitable<void> arrange(PhoneSession& session, const pm::Arrange& request) {
  std::vector<vexa_os::DisplayPlacement> placements;
  placements.reserve(request.placements.size());
  for (const auto& placement : request.placements) {
    placements.push_back({placement.display, placement.x, placement.y, placement.width, placement.height});
  }
  const auto platform = session.host->platform;
  const auto arrange_all = [&]() {
    auto displays = platform->virtual_displays();
    // The whole set of placements goes to the platform in one call, which gives false without
    // virtual display support.
    return displays != nullptr && displays->arrange_displays(placements);
  };
  const bool arranged = co_await session.host->worker->run(arrange_all);
  if (arranged) session.fast_refresh = 20;
}

void audio_request(PhoneSession& session, const pm::AudioRequest& request) {
  // An empty codec list means stop: restart_audio(false) runs, then AudioStopped is pushed. With
  // codecs, AudioStopped is pushed only when there is no media or the restart fails.
  const bool start = !request.codecs.empty();
  const bool started = session.media != nullptr && session.media->restart_audio(start);
  if (!start || !started) session.control->push(hm::AudioStopped{});
}

void close_stream(PhoneSession& session, std::uint32_t display) {
  {
    std::lock_guard lock(session.stream_requests_mutex);
    // Forgetting the stored request keeps update_displays from reopening this stream after a
    // resize.
    session.stream_requests.erase(display);
  }
  if (session.media) session.media->close_stream(display);
}

}  // namespace

std::vector<vexa_os::DisplayInfo> list_phone_displays(PhoneSession& session) {
  // These are the ids of the session's own monitors, and a platform display matching one is
  // relabelled kind 2.
  const auto own = session.own_monitors_copy();
  auto displays = session.host->platform->displays();
  std::erase_if(displays, [](const vexa_os::DisplayInfo& display) { return display.width == 0 || display.height == 0; });
  for (auto& display : displays) {
    if (std::find(own.begin(), own.end(), display.id) != own.end()) display.kind = 2;
  }
  return displays;
}

std::uint64_t bounded_monitor_limit(vexa_os::HostPlatform& platform, std::uint8_t asked) {
  const auto displays = platform.displays();
  const auto physical = static_cast<std::uint64_t>(
      std::count_if(displays.begin(), displays.end(), [](const vexa_os::DisplayInfo& d) { return d.kind == 0; }));
  // Counts kind-0 displays. With 2 of them and a phone asking 8, the limit is 8 when 8 is at most
  // 2 + kMostVirtualMonitors, and otherwise that sum.
  return std::min<std::uint64_t>(asked, physical + vexa_os::kMostVirtualMonitors);
}

DisplayList current_display_list(PhoneSession& session) {
  DisplayList list;
  list.displays = list_phone_displays(session);
  list.room = room_for(*session.host->platform, session.monitor_limit.load());
  return list;
}

void send_display_list(PhoneSession& session, DisplayList list) {
  std::vector<std::uint32_t> ids;
  for (const auto& display : list.displays) ids.push_back(display.id);
  vexa::log::info(kTarget, "pantallas al teléfono: [{}]{}", fmt::join(ids, ", "), list.room ? "" : " (no cabe otra)");
  for (const auto& display : list.displays) {
    // Only kind-0 displays with at least one mode get a Resolutions message, each pushed before
    // the Displays message.
    if (display.kind != 0) continue;
    const auto modes = session.host->platform->display_modes(display.id);
    if (modes.empty()) continue;
    std::vector<std::string> pairs;
    std::vector<wire::Resolution> resolutions;
    for (const auto& mode : modes) {
      pairs.push_back(fmt::format("({}, {})", mode.width, mode.height));
      resolutions.push_back({mode.width, mode.height});
    }
    vexa::log::info(kTarget, "resoluciones del monitor {}: [{}]", display.id, fmt::join(pairs, ", "));
    session.control->push(hm::Resolutions{display.id, std::move(resolutions)});
  }
  hm::Displays message;
  message.room = list.room;
  for (const auto& display : list.displays) message.displays.push_back(to_record(display));
  // The Displays message goes last and carries the room flag.
  session.control->push(std::move(message));
}

void update_displays(PhoneSession& session, DisplayList& last) {
  DisplayList current = current_display_list(session);
  if (current == last) return;
  std::vector<vexa_os::DisplayInfo> resized;
  for (const auto& now : current.displays) {
    for (const auto& before : last.displays) {
      // A resize is the same id with a new width or height, so displays new to the list are not
      // counted.
      if (before.id == now.id && (before.width != now.width || before.height != now.height)) {
        resized.push_back(now);
        break;
      }
    }
  }
  last = current;
  send_display_list(session, std::move(current));
  for (const auto& display : resized) {
    std::optional<StreamRequestValues> request;
    {
      std::lock_guard lock(session.stream_requests_mutex);
      if (auto found = session.stream_requests.find(display.id); found != session.stream_requests.end()) {
        // The request is copied under the lock and used after it, so open_stream runs without
        // holding stream_requests_mutex.
        request = found->second;
      }
    }
    // The stream reopens with the phone's stored width, height and fps, not the display's new
    // size: display 3 grown from 1920x1080 to 2560x1440 reopens with whatever its stored request
    // held.
    if (request && session.media) session.media->open_stream(display.id, request->width, request->height, request->fps);
  }
}

asio::awaitable<bool> handle_phone_message(const std::shared_ptr<PhoneSession>& session, const wire::PhoneMessage& message) {
  PhoneSession& s = *session;
  // media may be null, and the stream messages are then ignored.
  SessionMedia* media = s.media.get();
  // Each case's index must match its alternative's place in PhoneMessage, or std::get throws
  // std::bad_variant_access.
  switch (message.index()) {
    case 4: {
      const auto& m = std::get<pm::OpenStream>(message);
      if (media) media->open_stream(m.display, m.width, m.height, m.fps);
      break;
    }
    case 5:
      close_stream(s, std::get<pm::CloseStream>(message).display);
      break;
    case 6: {
      const auto& m = std::get<pm::StreamMode>(message);
      if (media) media->stream_mode(m.display, m.mode);
      break;
    }
    case 7: {
      const auto& m = std::get<pm::FrameAck>(message);
      if (media) media->frame_ack(m.display, m.frame);
      break;
    }
    case 8:
      if (media) media->stream_request(std::get<pm::StreamRequest>(message).display);
      break;
    case 9: {
      const auto& text = std::get<pm::Clipboard>(message).text;
      // Phone text over kPhoneTextMaxBytes is dropped, and the clipboard is left as it was.
      if (text.size() > kPhoneTextMaxBytes) break;
      if (auto clipboard = s.host->platform->clipboard()) clipboard->set_text(text);
      break;
    }
    case 10:
      // These handlers are awaited, so this call completes only after the change finishes.
      co_await add_monitor(s, std::get<pm::AddMonitor>(message));
      break;
    case 11:
      co_await remove_monitor(s, std::get<pm::RemoveMonitor>(message).display);
      break;
    case 12:
      s.control->push(hm::Pong{std::get<pm::Ping>(message).value});
      break;
    case 13:
      // This is the only false result: every other message, unknown ones included, yields true.
      co_return false;
    case 14:
      audio_request(s, std::get<pm::AudioRequest>(message));
      break;
    case 15:
      co_await set_resolution(s, std::get<pm::SetResolution>(message));
      break;
    case 16:
      co_await arrange(s, std::get<pm::Arrange>(message));
      break;
    case 17:
      // Start bounds the asked monitor limit by the platform's displays.
      s.monitor_limit = bounded_monitor_limit(*s.host->platform, std::get<pm::Start>(message).monitor_limit);
      s.fast_refresh = 1;
      break;
    default:  // Hello, pairing, PC VR and motion-capture messages do not belong here
      break;
  }
  co_return true;
}

}  // namespace vexa_remote_net::host
