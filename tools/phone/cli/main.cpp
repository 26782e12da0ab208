// vexa-phone: the test phone on the command line. Connects to a host with its own client
// certificate (kept in a folder, so later runs are the same phone), reports the host certificate's
// fingerprint, sends frames on a bidirectional stream and datagrams, and prints what comes back.
// --session pairs (with --code, else a code typed on standard input) when the PC does not know
// the phone, starts a desktop session, runs the steps, listens and streams as asked, and ends it;
// --mocap opens motion capture. `--help` says it all.
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "argument_values.h"
#include "exit_status.h"
#include "mocap_run.h"
#include "pairing_prompt.h"
#include "plain_run.h"
#include "session_stop.h"
#include "vexa_phone/audio_client.h"
#include "vexa_phone/input_client.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/wire_reader.h"

namespace {

using vexa_remote_net::ConnectionState;

namespace cli = vexa_phone::cli;
using cli::kDone;
using cli::kEndedByPc;
using cli::kFailed;
using cli::kWrongUse;
using cli::stopped;
namespace wire = vexa_remote::wire;
namespace ie = wire::input_event;

// One step of a session, in the order given on the command line.
struct InputStep {
  wire::InputEvent event;
};
struct PointerStep {
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
};
struct ClipboardSet {
  std::string text;
};
struct ClipboardRead {};
struct Step {
  using What = std::variant<InputStep, PointerStep, ClipboardSet, ClipboardRead>;
  std::string said;  // as given on the command line, to name it when it fails
  What what;
};

// The runs, as a mask of those that use an option.
constexpr unsigned kPlain = 1;
constexpr unsigned kSession = 2;
constexpr unsigned kMocap = 4;

// The parts of a session, as a mask of those that use an option: a session without any of them
// does not.
constexpr unsigned kStreams = 1;       // a --stream
constexpr unsigned kDisplaySteps = 2;  // a step on a display
constexpr unsigned kListening = 4;     // --audio or a --clipboard-read

// An option given, with the runs that use it and, in a session, the parts that do (none: the
// session itself).
struct GivenOption {
  std::string option;
  unsigned runs = 0;
  unsigned parts = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 47820;
  std::string dir = "vexa-phone";
  std::vector<std::string> alpn;
  bool certificate = true;
  std::vector<std::string> frames;
  std::vector<std::string> datagrams;
  int wait_ms = 1000;
  bool session = false;
  bool mocap = false;
  int pings = 3;
  std::string name = "vexa-phone";
  std::optional<std::string> code;  // --code: the pairing code, digits only
  int limit = 3;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> add;
  std::vector<Step> steps;
  bool audio = false;
  struct Stream {
    std::string said;  // as given on the command line
    std::uint32_t display = 0;
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint8_t fps = 60;
  };
  std::vector<Stream> streams;
  std::vector<vexa_remote::wire::Codec> codecs;
  int seconds = 5;
  int stream_frames = 0;  // --frames: 0 runs the streams for --seconds
  bool ack = true;
};

// The help, with the defaults of `Options`.
std::string usage_text() {
  const Options d;
  const Options::Stream stream;
  return fmt::format(
      "usage: vexa-phone [--host ADDR] [--port PORT] [--dir FOLDER] [--alpn TEXT]... [--no-cert]\n"
      "                  [--frame TEXT]... [--datagram TEXT]... [--wait MS]\n"
      "       vexa-phone --session [--code CODE] [--name TEXT] [--limit N] [--add WxH]... [STEP]...\n"
      "                  [--audio] [--wait MS] [--host ADDR] [--port PORT] [--dir FOLDER]\n"
      "       vexa-phone --session ... [--stream ID[:WxH[@FPS]]]... [--codec h264|hevc|tiles]...\n"
      "                  [--seconds N] [--frames N] [--no-ack]\n"
      "       vexa-phone --mocap [--code CODE] [--name TEXT] [--pings N] [--host ADDR] [--port PORT]\n"
      "                  [--dir FOLDER]\n"
      "       vexa-phone --help\n"
      "\n"
      "Without --session or --mocap it connects, sends the frames and datagrams and prints what\n"
      "comes back for --wait MS.\n"
      "\n"
      "  --host ADDR          the PC's IP address (default {host})\n"
      "  --port PORT          the PC's UDP port (default {port}), from 1 to 65535\n"
      "  --dir FOLDER         where the phone keeps its certificate, so that later runs are the same\n"
      "                       phone (default ./{dir})\n"
      "  --alpn TEXT          offers TEXT as the application protocol, each one given in turn\n"
      "                       (default {alpn}, the PC's)\n"
      "  --no-cert            shows the PC no phone certificate, which it refuses (default: the\n"
      "                       phone's certificate from --dir)\n"
      "  --frame TEXT         sends TEXT as one length-prefixed frame, all on one stream the phone\n"
      "                       opens (default: none, and no stream)\n"
      "  --datagram TEXT      sends TEXT as one datagram (default: none)\n"
      "  --wait MS            how long to listen, in milliseconds (0 to 3600000), for what comes\n"
      "                       back, for --audio and for a --clipboard-read (default {wait})\n"
      "  --code CODE          the six-digit pairing code the PC shows (\"123 456\" or 123456); without\n"
      "                       it the phone asks for the code on standard input when the PC does not\n"
      "                       know it yet, and asks again after a wrong one\n"
      "  --name TEXT          the phone's name on the PC, in UTF-8 (default {name})\n"
      "  --session            pairs when needed, starts a desktop session, lists the displays, adds\n"
      "                       the monitors, runs the steps in the order given, listens (--audio),\n"
      "                       streams (--stream) and ends the session\n"
      "  --limit N            the most displays the session may have (1 to 255), the PC's own\n"
      "                       displays counted (default {limit}: beside one PC display, room for {added}\n"
      "                       monitors)\n"
      "  --add WxH            asks the PC for one more monitor and lists the displays again; the PC\n"
      "                       chooses its size (the app makes its layout's next monitor, whatever\n"
      "                       W x H says)\n"
      "  --audio              after the steps, asks for the PC's sound, listens for --wait MS and\n"
      "                       counts packets, gaps and the tone's frequency\n"
      "  --stream ID[:WxH[@FPS]]  after the steps, streams display ID (default {width}x{height}@{fps}),\n"
      "                       decoding every frame, and reports per stream what came; ID is one of\n"
      "                       the display list, FPS from 1 to 120\n"
      "  --codec h264|hevc|tiles  the codecs the phone offers for --stream (default h264)\n"
      "  --seconds N          how long the streams run, 1 to 3600 (default {seconds}); with --frames,\n"
      "                       the most they run; also the most, in all, that a --stream or a step\n"
      "                       waits for a display the PC does not list yet\n"
      "  --frames N           ends the streams once each has shown N frames, 1 to 100000 (default:\n"
      "                       they run --seconds)\n"
      "  --no-ack             holds back the frames' acknowledgements (default: each acknowledged)\n"
      "  --mocap              pairs when needed, starts motion capture, prints the PC's first\n"
      "                       messages, sends --pings N clock pings (0 to 1000, default {pings}) and\n"
      "                       ends\n"
      "\n"
      "STEP, in the order given (DISPLAY is an id from the display list; X and Y go from 0 to 1; DX\n"
      "and DY are wheel notches). A step or --stream for a display the PC does not list yet (a saved\n"
      "monitor comes up after the session's first list) waits for a later list that holds it, up to\n"
      "--seconds in all; one still not listed then ends the session there:\n"
      "  --move DISPLAY,X,Y             moves the pointer (input stream)\n"
      "  --click DISPLAY,X,Y[,BUTTON]   presses and releases BUTTON (default 0): 0 left, 1 right,\n"
      "                                 2 middle, 3 X1, 4 X2\n"
      "  --wheel DISPLAY,X,Y,DX,DY      turns the wheel\n"
      "  --key USAGE                    presses and releases a key (its usage on the HID keyboard\n"
      "                                 page, 4 to 0xE7, e.g. 4 = A, 0x28 = Enter)\n"
      "  --text TEXT                    types a text (UTF-8)\n"
      "  --pointer DISPLAY,X,Y          moves the pointer with a datagram\n"
      "  --clipboard-set TEXT           puts a text (UTF-8) on the PC's clipboard\n"
      "  --clipboard-read               prints the PC's clipboard text when the PC sends it: it\n"
      "                                 sends it only when it changed, so the text of a\n"
      "                                 --clipboard-set before comes back; else it waits --wait MS\n"
      "\n"
      "Exit status:\n"
      "  {done}  everything asked happened\n"
      "  {failed}  something asked did not happen (a monitor not added, a step for a display the PC\n"
      "     does not list, a stream that did not come, a refused connection or pairing...), said\n"
      "     in a line on standard error\n"
      "  {wrong}  a wrong argument, said before the help: nothing was sent\n"
      "  {ended}  the PC ended the session in order (Stop sharing, a newer session, quitting) before\n"
      "     the run was done\n",
      fmt::arg("wait", d.wait_ms), fmt::arg("host", d.host), fmt::arg("port", d.port), fmt::arg("dir", d.dir),
      fmt::arg("alpn", vexa_remote_net::kAlpn), fmt::arg("name", d.name), fmt::arg("limit", d.limit),
      fmt::arg("added", d.limit - 1), fmt::arg("width", stream.width), fmt::arg("height", stream.height),
      fmt::arg("fps", stream.fps), fmt::arg("seconds", d.seconds), fmt::arg("pings", d.pings),
      fmt::arg("done", kDone), fmt::arg("failed", kFailed), fmt::arg("wrong", kWrongUse),
      fmt::arg("ended", kEndedByPc));
}

int usage() {
  std::fputs(usage_text().c_str(), stderr);
  return kWrongUse;
}

// A wrong argument: says which and why, then the help.
int usage(const std::string& why) {
  std::fprintf(stderr, "vexa-phone: %s\n\n", why.c_str());
  return usage();
}

void print_displays(const wire::host_message::Displays& list) {
  std::printf("displays%s:\n", list.room ? "" : " (no room for another)");
  for (const auto& display : list.displays) {
    std::printf("  %u \"%s\" %ux%u @%u Hz kind %d%s at (%d, %d)\n", display.id, display.name.c_str(), display.width,
                display.height, display.refresh_hz, static_cast<int>(display.kind),
                display.primary ? " primary" : "", display.x, display.y);
  }
}

using Clock = std::chrono::steady_clock;

// How long a --clipboard-read waits for the text of a --clipboard-set before it: the PC sends it
// back at its next look at the clipboard, within a second; this bounds a PC that does not.
constexpr std::chrono::seconds kClipboardEchoPatience{30};

// What the phone knows of the PC's displays (the latest list it sent), and whether something
// asked did not happen, which was said: the run then asks for nothing more, ends the session in
// order and exits with kFailed.
struct SessionView {
  wire::host_message::Displays displays;
  bool failed = false;
  // How long, in all, the run waits for displays the PC does not list yet (--seconds), and when
  // that wait ends, from the first display waited for.
  std::chrono::seconds display_patience{0};
  std::optional<Clock::time_point> display_deadline;
  // A clipboard text the PC sent while the phone waited for something else; a --clipboard-read
  // takes it.
  std::optional<std::string> clipboard;

  [[nodiscard]] bool lists(std::uint32_t id) const {
    return std::ranges::any_of(displays.displays, [&](const auto& display) { return display.id == id; });
  }
  // The ids of the list, as the phone says them: "1, 3", or "none".
  [[nodiscard]] std::string ids() const {
    std::vector<std::uint32_t> ids;
    for (const auto& display : displays.displays) ids.push_back(display.id);
    return ids.empty() ? "none" : fmt::format("{}", fmt::join(ids, ", "));
  }
  // Says on standard error that `what` did not happen and why.
  void fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
    failed = true;
  }
  // Says that `what`, for display `id`, cannot be done: the PC does not list it.
  void fail_unlisted(const std::string& what, std::uint32_t id) {
    fail(what, fmt::format("the PC has no display {} (its list: {})", id, ids()));
  }
};

// The next message of the control stream, but none after `deadline`; `ended` when the stream
// ended or the PC ended the session. Display lists keep `view` up to date.
struct Waited {
  std::optional<wire::HostMessage> message;
  bool ended = false;
};
asio::awaitable<Waited> next_before(vexa_phone::PhoneControl& control, Clock::time_point deadline, SessionView& view) {
  if (!co_await control.wait_readable(deadline)) co_return Waited{};
  auto message = co_await control.next();
  if (!message || control.ended_by_host()) co_return Waited{.message = std::nullopt, .ended = true};
  if (const auto* list = std::get_if<wire::host_message::Displays>(&*message)) view.displays = *list;
  if (const auto* text = std::get_if<wire::host_message::Clipboard>(&*message)) view.clipboard = text->text;
  co_return Waited{.message = std::move(message), .ended = false};
}

// When the PC does not list display `id` yet, waits for a later list that holds it: the saved
// monitors come up one after another once the session has started. The run's waits for displays
// end together, --seconds after the first began; `view` then fails for `said` (the step or stream
// as given). An exit status when the session stopped meanwhile.
asio::awaitable<std::optional<int>> await_display(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                                                  const std::string& said, std::uint32_t id, SessionView& view) {
  if (view.lists(id)) co_return std::nullopt;
  const auto now = Clock::now();
  if (!view.display_deadline) view.display_deadline = now + view.display_patience;
  const auto deadline = *view.display_deadline;
  if (const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now); left.count() > 0) {
    std::printf("waiting up to %lld s for display %u, which the PC does not list yet (its list: %s)\n",
                static_cast<long long>(left.count()), id, view.ids().c_str());
  }
  while (!view.lists(id) && Clock::now() < deadline) {
    const auto waited = co_await next_before(control, deadline, view);
    if (waited.ended) co_return co_await stopped(phone, control, said + ": ");
  }
  if (!view.lists(id)) view.fail_unlisted(said, id);
  co_return std::nullopt;
}

// Asks for the PC's sound, decodes it for `wait_ms` and reports what came; then asks for silence.
// An exit status when the session stopped meanwhile; `view` fails when the PC has no sound.
asio::awaitable<std::optional<int>> listen(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                                           int wait_ms, SessionView& view) {
  auto listener = vexa_phone::AudioListener::create();
  if (!listener) {
    view.fail("--audio", listener.error());
    co_return std::nullopt;
  }
  wire::phone_message::AudioRequest request;
  request.codecs = {wire::AudioCodec::Opus};
  const wire::PhoneMessage ask = request;
  if (!co_await control.send(ask)) co_return co_await stopped(phone, control, "--audio: ");
  for (;;) {
    auto message = co_await control.next();
    if (!message || control.ended_by_host()) co_return co_await stopped(phone, control, "--audio: ");
    if (const auto* list = std::get_if<wire::host_message::Displays>(&*message)) view.displays = *list;
    if (const auto* format = std::get_if<wire::host_message::AudioFormat>(&*message)) {
      std::printf("sound: Opus %u Hz, %u channels, %u samples per packet\n", format->rate, format->channels,
                  format->frame_samples);
      break;
    }
    if (std::holds_alternative<wire::host_message::AudioStopped>(*message)) {
      view.fail("--audio", "the PC has no sound");
      co_return std::nullopt;
    }
  }
  auto& connection = phone.connection();
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  bool ended = false;
  while (Clock::now() < until) {
    while (auto datagram = connection.receive_datagram()) (void)(*listener)->take(*datagram);
    const auto look = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    const auto waited = co_await next_before(control, look, view);
    if (waited.ended) {
      ended = true;
      break;
    }
  }
  const auto& packets = (*listener)->packets();
  std::size_t odd = 0;
  for (const auto& packet : packets) odd += packet.samples == 240 ? 0 : 1;
  const auto tone = (*listener)->tone_hz();
  std::printf("packets: %zu (first %u) · gaps: %llu · not 240 samples: %zu · tone: %s\n", packets.size(),
              packets.empty() ? 0U : packets.front().seq, static_cast<unsigned long long>((*listener)->gaps()), odd,
              tone ? fmt::format("{:.1f} Hz", *tone).c_str() : "none");
  if (ended) co_return co_await stopped(phone, control, "--audio: ");
  const wire::PhoneMessage silence = wire::phone_message::AudioRequest{};
  if (!co_await control.send(silence)) co_return co_await stopped(phone, control, "--audio: ");
  if (!co_await control.next_of<wire::host_message::AudioStopped>()) {
    co_return co_await stopped(phone, control, "--audio: ");
  }
  co_return std::nullopt;
}

std::uint64_t percentile(std::vector<std::uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// `displays` is the PC's latest list, which says whether the stream is at its display's own size.
void print_stream(const vexa_phone::StreamReport& report, double seconds,
                  const wire::host_message::Displays& displays) {
  if (!report.start) return;
  std::vector<std::uint64_t> ages;
  std::vector<std::uint64_t> decode;
  for (const auto& chunk : report.chunks) {
    if (chunk.kind == vexa_phone::ChunkRecord::Kind::Video) ages.push_back(chunk.age_us);
    if (chunk.decoded_us != 0) decode.push_back(chunk.decoded_us - chunk.received_us);
  }
  const auto& start = report.start;
  // Only video frames carry their capture age; tiles do not.
  const std::string age = ages.empty() ? "age not measured"
                                       : fmt::format("age p50 {:.1f} ms p99 {:.1f} ms",
                                                     static_cast<double>(percentile(ages, 0.5)) / 1000,
                                                     static_cast<double>(percentile(ages, 0.99)) / 1000);
  std::printf("display %u: %ux%u codec %d · %u frames (%.1f/s) · %u key · %u tile batches · %llu B"
              " (%.0f B/frame) · %s · decode p50 %.1f ms%s%s\n",
              start->display, start->width, start->height, static_cast<int>(start->codec), report.frames,
              report.frames / seconds, report.key_frames, report.tile_batches,
              static_cast<unsigned long long>(report.bytes),
              report.frames ? static_cast<double>(report.bytes) / report.frames : 0.0, age.c_str(),
              static_cast<double>(percentile(decode, 0.5)) / 1000, report.finished ? " · finished" : "",
              report.error.empty() ? "" : (" · error: " + report.error).c_str());
  // The barcode's cells are read at the desktop's own scale: a scaled stream blurs them into
  // another number.
  const bool own_size = std::ranges::any_of(displays.displays, [&](const auto& display) {
    return display.id == start->display && display.width == start->width && display.height == start->height;
  });
  if (own_size && !report.chunks.empty() && report.chunks.back().barcode) {
    std::printf("  last desktop frame seen: #%u\n", *report.chunks.back().barcode);
  }
}


// Opens the streams asked for, lets them run while it reads the control stream, and reports them;
// `view` fails for each stream that did not come or broke. An exit status when the session stopped
// meanwhile.
asio::awaitable<std::optional<int>> stream_displays(vexa_phone::PhoneTransport& phone,
                                                    vexa_phone::PhoneControl& control, const Options& options,
                                                    SessionView& view) {
  vexa_phone::MediaReceiver media(phone, control, {.ack = options.ack, .decode = true, .keep_chunks = true});
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, media.run(), asio::detached);
  bool ended = false;
  std::vector<std::uint32_t> failed;
  for (const auto& stream : options.streams) {
    const wire::PhoneMessage open = wire::phone_message::OpenStream{stream.display, stream.width, stream.height, stream.fps};
    if (!co_await control.send(open)) {
      ended = true;
      break;
    }
  }
  const auto began = Clock::now();
  const auto until = began + std::chrono::seconds(options.seconds);
  // The frames a stream has shown so far; --frames ends the streams once each has enough.
  const auto shown = [&](std::uint32_t display) {
    const auto* report = media.latest(display);
    return report == nullptr ? 0 : std::ranges::count_if(report->chunks, [](const auto& chunk) {
      return chunk.decoded_us != 0;
    });
  };
  const auto enough = [&] {
    return options.stream_frames > 0 && std::ranges::all_of(options.streams, [&](const auto& stream) {
             return shown(stream.display) >= options.stream_frames ||
                    std::ranges::find(failed, stream.display) != failed.end();
           });
  };
  while (!ended && Clock::now() < until && !enough()) {
    // The frames come on the media streams, not the control stream: with --frames, look often.
    const auto look = options.stream_frames > 0 ? std::min(until, Clock::now() + std::chrono::milliseconds(10)) : until;
    const auto waited = co_await next_before(control, look, view);
    ended = waited.ended;
    if (!waited.message) continue;
    if (const auto* failure = std::get_if<wire::host_message::StreamFailed>(&*waited.message)) {
      failed.push_back(failure->display);
      // Nothing is left to run once every stream has failed.
      if (std::ranges::all_of(options.streams, [&](const auto& stream) {
            return std::ranges::find(failed, stream.display) != failed.end();
          })) {
        break;
      }
    }
  }
  // The readers use the control, which goes with the session: they end before the receiver does.
  co_await media.close();
  const double ran = std::chrono::duration<double>(Clock::now() - began).count();
  for (const auto& report : media.streams()) print_stream(*report, ran, view.displays);
  std::vector<std::uint32_t> told;
  for (const auto& stream : options.streams) {
    const std::uint32_t id = stream.display;
    if (std::ranges::find(told, id) != told.end()) continue;
    told.push_back(id);
    const bool started = std::ranges::any_of(media.streams(), [&](const auto& report) {
      return report->start && report->start->display == id;
    });
    const std::string what = fmt::format("display {}", id);
    if (std::ranges::find(failed, id) != failed.end()) {
      view.fail(what, "the PC could not capture it, so its stream ended");
    } else if (started) {
      if (!ended && shown(id) < options.stream_frames) {
        view.fail(what, fmt::format("{} of the {} frames asked for came in {} s", shown(id), options.stream_frames,
                                    options.seconds));
      }
    } else if (!view.lists(id)) {
      view.fail(what, fmt::format("no stream came: the PC has no display {} up (its list: {})", id, view.ids()));
    } else if (!ended) {
      view.fail(what, fmt::format("no stream came in {} s", options.seconds));
    }
  }
  for (const auto& report : media.streams()) {
    if (!report->error.empty()) {
      const std::uint32_t id = report->start ? report->start->display : 0;
      view.fail(fmt::format("display {}", id), "its stream failed: " + report->error);
    }
  }
  if (ended) co_return co_await stopped(phone, control, "");
  co_return std::nullopt;
}

// The ids of `list` that `before` did not have.
std::vector<std::uint32_t> new_displays(const wire::host_message::Displays& before,
                                        const wire::host_message::Displays& list) {
  std::vector<std::uint32_t> ids;
  for (const auto& display : list.displays) {
    if (std::ranges::none_of(before.displays, [&](const auto& old) { return old.id == display.id; })) {
      ids.push_back(display.id);
    }
  }
  return ids;
}

// The display a step points at; none for a key, a text or the clipboard.
std::optional<std::uint32_t> display_of(const Step& step) {
  if (const auto* pointer = std::get_if<PointerStep>(&step.what)) return pointer->display;
  const auto* in = std::get_if<InputStep>(&step.what);
  if (in == nullptr) return std::nullopt;
  if (const auto* move = std::get_if<ie::Move>(&in->event)) return move->display;
  if (const auto* button = std::get_if<ie::Button>(&in->event)) return button->display;
  if (const auto* wheel = std::get_if<ie::Wheel>(&in->event)) return wheel->display;
  return std::nullopt;
}

// Runs one step; an exit status when the session stopped under it. `view` fails for a step that
// did not happen: one for a display the PC does not list (refused before it is sent), a pointer
// datagram that could not leave, a clipboard text that did not come back. `echo_due` is set by a
// clipboard text sent, which the PC sends back.
asio::awaitable<std::optional<int>> run_step(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                                             const Options& options, const Step& step,
                                             std::unique_ptr<vexa_phone::PhoneInput>& input, bool& echo_due,
                                             SessionView& view) {
  if (const auto display = display_of(step)) {
    if (auto stop = co_await await_display(phone, control, step.said, *display, view)) co_return *stop;
    if (view.failed) co_return std::nullopt;
  }
  if (!input && (std::holds_alternative<InputStep>(step.what) || std::holds_alternative<PointerStep>(step.what))) {
    auto opened = vexa_phone::PhoneInput::open(phone);
    if (!opened) co_return co_await stopped(phone, control, "input: ", opened.error());
    input = std::move(*opened);
  }
  if (const auto* in = std::get_if<InputStep>(&step.what)) {
    if (auto sent = co_await input->send(in->event); !sent) {
      co_return co_await stopped(phone, control, "input: ", sent.error());
    }
  } else if (const auto* pointer = std::get_if<PointerStep>(&step.what)) {
    if (auto sent = input->move(pointer->display, pointer->x, pointer->y); !sent) view.fail(step.said, sent.error());
  } else if (const auto* set = std::get_if<ClipboardSet>(&step.what)) {
    const wire::PhoneMessage message = wire::phone_message::Clipboard{set->text};
    // What the PC had before this text is no longer its clipboard.
    view.clipboard.reset();
    if (!co_await control.send(message)) co_return co_await stopped(phone, control, "--clipboard-set: ");
    echo_due = true;
  } else {
    const bool echo = std::exchange(echo_due, false);
    const auto patience = echo ? std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardEchoPatience)
                               : std::chrono::milliseconds(options.wait_ms);
    const auto until = Clock::now() + patience;
    for (;;) {
      if (auto text = std::exchange(view.clipboard, std::nullopt)) {
        if (text->empty()) {
          std::printf("PC clipboard: empty\n");
        } else {
          std::printf("PC clipboard (%zu B): %s\n", text->size(), text->c_str());
        }
        break;
      }
      const auto waited = co_await next_before(control, until, view);
      if (waited.ended) co_return co_await stopped(phone, control, "--clipboard-read: ");
      if (!waited.message) {
        const auto waited_ms = static_cast<long long>(patience.count());
        if (echo) {
          view.fail(step.said, fmt::format("the text of the --clipboard-set before did not come back in {} ms",
                                           waited_ms));
        } else {
          std::printf("PC clipboard: no change in %lld ms (the PC sends its clipboard only when it changes)\n",
                      waited_ms);
        }
        break;
      }
    }
  }
  co_return std::nullopt;
}

// Hello, pairing when needed, Start, the display list, the added monitors, the steps, End.
asio::awaitable<int> run_session(vexa_phone::PhoneTransport& phone, const Options& options,
                                 const vexa_remote_net::HostIdentity& identity) {
  // Named, not a temporary in the awaited call: GCC 12 may destroy such a temporary twice.
  auto hello_message = vexa_phone::test_phone_hello(options.name);
  if (!options.codecs.empty()) hello_message.codecs = options.codecs;
  auto opened = co_await vexa_phone::PhoneControl::open(phone, std::move(hello_message));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    co_return kFailed;
  }
  vexa_phone::PhoneControl& control = **opened;
  const auto& hello = control.host_hello();
  std::printf("PC \"%s\" (protocol %u)%s\n", hello.name.c_str(), hello.version,
              hello.paired ? ", already paired" : "");
  const bool paired = co_await cli::pair(control, options.code, identity);
  if (!paired) co_return kFailed;
  const wire::PhoneMessage start = wire::phone_message::Start{static_cast<std::uint8_t>(options.limit)};
  if (!co_await control.send(start)) co_return co_await stopped(phone, control, "");
  SessionView view;
  view.display_patience = std::chrono::seconds(options.seconds);
  auto list = co_await control.next_of<wire::host_message::Displays>();
  if (!list) co_return co_await stopped(phone, control, "no display list came: ");
  view.displays = *list;
  print_displays(view.displays);
  for (const auto& [width, height] : options.add) {
    const std::string asked = fmt::format("--add {}x{}", width, height);
    const wire::PhoneMessage add = wire::phone_message::AddMonitor{width, height, 60};
    if (!co_await control.send(add)) co_return co_await stopped(phone, control, asked + " got no answer: ");
    auto answer = co_await control.next_of<wire::host_message::Displays>();
    if (!answer) co_return co_await stopped(phone, control, asked + " got no answer: ");
    const bool room = view.displays.room;
    const bool added = !new_displays(view.displays, *answer).empty();
    view.displays = std::move(*answer);
    print_displays(view.displays);
    if (!added) {
      view.fail(asked, room ? "the PC added no monitor"
                            : fmt::format("the PC added no monitor: it has no room for another (--limit {} counts "
                                          "the PC's own displays)",
                                          options.limit));
      break;
    }
  }
  // Streams for displays the PC does not list are refused before any step runs or stream opens.
  for (const auto& stream : options.streams) {
    if (view.failed) break;
    if (auto stop = co_await await_display(phone, control, stream.said, stream.display, view)) co_return *stop;
  }
  std::unique_ptr<vexa_phone::PhoneInput> input;
  bool echo_due = false;
  for (const auto& step : options.steps) {
    if (view.failed) break;
    if (auto stop = co_await run_step(phone, control, options, step, input, echo_due, view)) co_return *stop;
  }
  if (input) {
    // Ending the stream lets go of anything held; waiting for the PC's acknowledgement keeps the
    // End below from overtaking the events.
    bool taken = input->finish().has_value();
    if (taken) taken = co_await input->acknowledged();
    if (!taken) co_return co_await stopped(phone, control, "input: ", "the PC did not take the input stream");
  }
  if (options.audio && !view.failed) {
    if (auto stop = co_await listen(phone, control, options.wait_ms, view)) co_return *stop;
  }
  if (!options.streams.empty() && !view.failed) {
    if (auto stop = co_await stream_displays(phone, control, options, view)) co_return *stop;
  }
  const auto reason = co_await control.end_session();
  if (!reason) co_return co_await stopped(phone, control, "", reason.error());
  std::printf("session ended (reason %d)\n", static_cast<int>(*reason));
  co_return view.failed ? kFailed : kDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe: a run that fails keeps what it said before.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  Options options;
  // The options given, with the modes that use them: one the chosen mode does not use is refused
  // rather than left out without a word.
  std::vector<GivenOption> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // A value the option does not take: what it takes instead.
    const auto refuse = [&](std::string_view takes) {
      return usage(fmt::format("{} does not take \"{}\": {}", arg, v, takes));
    };
    const auto utf8 = [](const char* text) {
      const std::string_view view(text);
      return vexa_remote::wire::is_utf8({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
    };
    const auto step = [&](Step::What what) {
      options.steps.push_back({fmt::format("{} {}", arg, v), std::move(what)});
    };
    if (arg == "--no-cert") {
      options.certificate = false;
    } else if (arg == "--host" && (v = value())) {
      if (!vexa_remote_net::SocketAddress::parse(v, options.port)) return refuse("an IP address");
      options.host = v;
    } else if (arg == "--port" && (v = value())) {
      const auto port = cli::integer_in(v, 1, 65535);
      if (!port) return refuse("a port from 1 to 65535");
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--dir" && (v = value())) {
      options.dir = v;
    } else if (arg == "--alpn" && (v = value())) {
      if (std::string_view(v).empty() || std::string_view(v).size() > 255) return refuse("1 to 255 bytes");
      options.alpn.emplace_back(v);
    } else if (arg == "--frame" && (v = value())) {
      options.frames.emplace_back(v);
      given.emplace_back(arg, kPlain);
    } else if (arg == "--datagram" && (v = value())) {
      options.datagrams.emplace_back(v);
      given.emplace_back(arg, kPlain);
    } else if (arg == "--wait" && (v = value())) {
      const auto wait = cli::integer_in(v, 0, 3600000);
      if (!wait) return refuse("milliseconds from 0 to 3600000");
      options.wait_ms = static_cast<int>(*wait);
      given.emplace_back(arg, kPlain | kSession, kListening);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return kDone;
    } else if ((arg == "--move" || arg == "--click" || arg == "--wheel" || arg == "--pointer") && (v = value())) {
      const auto parts = cli::fields(v, ',');
      const bool click = arg == "--click";
      const bool wheel = arg == "--wheel";
      const std::size_t most = wheel ? 5 : click ? 4 : 3;
      const std::size_t least = wheel ? 5 : 3;
      const char* form = wheel   ? "DISPLAY,X,Y,DX,DY with X and Y from 0 to 1"
                         : click ? "DISPLAY,X,Y[,BUTTON] with X and Y from 0 to 1"
                                 : "DISPLAY,X,Y with X and Y from 0 to 1";
      if (parts.size() < least || parts.size() > most) return refuse(form);
      const auto display = cli::integer_in(parts[0], 0, std::numeric_limits<std::uint32_t>::max());
      const auto x = cli::number_in(parts[1], 0, 1);
      const auto y = cli::number_in(parts[2], 0, 1);
      if (!display || !x || !y) return refuse(form);
      const auto id = static_cast<std::uint32_t>(*display);
      if (wheel) {
        const float finite = std::numeric_limits<float>::max();
        const auto dx = cli::number_in(parts[3], -finite, finite);
        const auto dy = cli::number_in(parts[4], -finite, finite);
        if (!dx || !dy) return refuse("DISPLAY,X,Y,DX,DY with DX and DY numbers of notches");
        step(InputStep{ie::Wheel{id, *x, *y, *dx, *dy, false}});
      } else if (click) {
        const auto button = parts.size() == 4 ? cli::integer_in(parts[3], 0, wire::kMouseButtonCount - 1) : 0;
        if (!button) {
          return refuse(fmt::format("DISPLAY,X,Y[,BUTTON] with BUTTON from 0 to {}", wire::kMouseButtonCount - 1));
        }
        const auto which = static_cast<wire::MouseButton>(*button);
        step(InputStep{ie::Button{id, *x, *y, which, true}});
        step(InputStep{ie::Button{id, *x, *y, which, false}});
      } else if (arg == "--move") {
        step(InputStep{ie::Move{id, *x, *y}});
      } else {
        step(PointerStep{id, *x, *y});
      }
      given.emplace_back(arg, kSession);
    } else if (arg == "--key" && (v = value())) {
      const auto usage_code = cli::integer_in(v, 4, 0xE7, true);
      if (!usage_code) return refuse("a usage of the HID keyboard page, 4 to 0xE7");
      step(InputStep{ie::Key{static_cast<std::uint16_t>(*usage_code), true}});
      step(InputStep{ie::Key{static_cast<std::uint16_t>(*usage_code), false}});
      given.emplace_back(arg, kSession);
    } else if (arg == "--text" && (v = value())) {
      if (!utf8(v)) return refuse("UTF-8 text");
      step(InputStep{ie::Text{v}});
      given.emplace_back(arg, kSession);
    } else if (arg == "--clipboard-set" && (v = value())) {
      if (!utf8(v)) return refuse("UTF-8 text");
      step(ClipboardSet{v});
      given.emplace_back(arg, kSession);
    } else if (arg == "--audio") {
      options.audio = true;
      given.emplace_back(arg, kSession);
    } else if (arg == "--clipboard-read") {
      options.steps.push_back({arg, ClipboardRead{}});
      given.emplace_back(arg, kSession);
    } else if (arg == "--session") {
      options.session = true;
    } else if (arg == "--mocap") {
      options.mocap = true;
    } else if (arg == "--pings" && (v = value())) {
      const auto pings = cli::integer_in(v, 0, 1000);
      if (!pings) return refuse("a number from 0 to 1000");
      options.pings = static_cast<int>(*pings);
      given.emplace_back(arg, kMocap);
    } else if (arg == "--code" && (v = value())) {
      auto code = vexa_phone::code_digits(v);
      if (!code) return usage(fmt::format("--code takes the six digits the PC shows, not \"{}\"", v));
      options.code = std::move(*code);
      given.emplace_back(arg, kSession | kMocap);
    } else if (arg == "--name" && (v = value())) {
      if (!utf8(v)) return refuse("UTF-8 text");
      options.name = v;
      given.emplace_back(arg, kSession | kMocap);
    } else if (arg == "--limit" && (v = value())) {
      const auto limit = cli::integer_in(v, 1, 255);
      if (!limit) return refuse("a number from 1 to 255");
      options.limit = static_cast<int>(*limit);
      given.emplace_back(arg, kSession);
    } else if (arg == "--add" && (v = value())) {
      const auto size = cli::fields(v, 'x');
      const auto width = cli::integer_in(size[0], 1, 0xFFFF);
      const auto height = size.size() == 2 ? cli::integer_in(size[1], 1, 0xFFFF) : std::nullopt;
      if (size.size() != 2 || !width || !height) return refuse("WxH, each from 1 to 65535");
      options.add.emplace_back(static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height));
      given.emplace_back(arg, kSession);
    } else if (arg == "--stream" && (v = value())) {
      Options::Stream stream;
      stream.said = fmt::format("{} {}", arg, v);
      const auto display_rest = cli::fields(v, ':');
      const auto display = cli::integer_in(display_rest[0], 0, std::numeric_limits<std::uint32_t>::max());
      bool taken = display_rest.size() <= 2 && display.has_value();
      if (taken && display_rest.size() == 2) {
        const auto size_rate = cli::fields(display_rest[1], '@');
        const auto size = cli::fields(size_rate[0], 'x');
        const auto width = cli::integer_in(size[0], 1, 0xFFFF);
        const auto height = size.size() == 2 ? cli::integer_in(size[1], 1, 0xFFFF) : std::nullopt;
        const auto fps = size_rate.size() == 2 ? cli::integer_in(size_rate[1], 1, 120) : stream.fps;
        taken = size_rate.size() <= 2 && size.size() == 2 && width && height && fps;
        if (taken) {
          stream.width = static_cast<std::uint16_t>(*width);
          stream.height = static_cast<std::uint16_t>(*height);
          stream.fps = static_cast<std::uint8_t>(*fps);
        }
      }
      if (!taken) return refuse("ID[:WxH[@FPS]], W and H from 1 to 65535, FPS from 1 to 120");
      stream.display = static_cast<std::uint32_t>(*display);
      options.streams.push_back(stream);
      given.emplace_back(arg, kSession);
    } else if (arg == "--codec" && (v = value())) {
      const std::string codec = v;
      if (codec == "h264") options.codecs.push_back(wire::Codec::H264);
      else if (codec == "hevc") options.codecs.push_back(wire::Codec::Hevc);
      else if (codec == "tiles") options.codecs.push_back(wire::Codec::Tiles);
      else return refuse("h264, hevc or tiles");
      given.emplace_back(arg, kSession, kStreams);
    } else if (arg == "--seconds" && (v = value())) {
      const auto seconds = cli::integer_in(v, 1, 3600);
      if (!seconds) return refuse("a number from 1 to 3600");
      options.seconds = static_cast<int>(*seconds);
      given.emplace_back(arg, kSession, kStreams | kDisplaySteps);
    } else if (arg == "--frames" && (v = value())) {
      const auto frames = cli::integer_in(v, 1, 100000);
      if (!frames) return refuse("a number from 1 to 100000");
      options.stream_frames = static_cast<int>(*frames);
      given.emplace_back(arg, kSession, kStreams);
    } else if (arg == "--no-ack") {
      options.ack = false;
      given.emplace_back(arg, kSession, kStreams);
    } else {
      return usage(fmt::format("{}: {}", arg, arg.starts_with("--") ? "unknown option or missing value" : "unexpected argument"));
    }
  }

  if (options.session && options.mocap) return usage("--session and --mocap are two runs: give one of them");
  if ((options.session || options.mocap) && !options.certificate) {
    return usage("--session and --mocap need the phone's certificate: leave out --no-cert");
  }
  const unsigned mode = options.session ? kSession : options.mocap ? kMocap : kPlain;
  unsigned parts = options.streams.empty() ? 0 : kStreams;
  if (options.audio) parts |= kListening;
  for (const auto& step : options.steps) {
    if (display_of(step)) parts |= kDisplaySteps;
    if (std::holds_alternative<ClipboardRead>(step.what)) parts |= kListening;
  }
  for (const auto& [option, runs, used_by] : given) {
    if ((runs & mode) == 0) {
      if (mode != kPlain) {
        return usage(fmt::format("{} is not used with {}", option, options.session ? "--session" : "--mocap"));
      }
      return usage(fmt::format("{} needs {}", option,
                               runs == kSession ? "--session" : runs == kMocap ? "--mocap" : "--session or --mocap"));
    }
    if (mode == kSession && used_by != 0 && (used_by & parts) == 0) {
      const char* without = used_by == kListening ? "--audio or --clipboard-read"
                            : used_by == kStreams ? "--stream"
                                                  : "--stream or a step on a display (--move, --click, --wheel, "
                                                    "--pointer)";
      return usage(fmt::format("{} is not used without {}", option, without));
    }
  }
  auto address = vexa_remote_net::SocketAddress::parse(options.host, options.port);
  if (!address) return usage(fmt::format("--host does not take \"{}\": an IP address", options.host));
  vexa_phone::ClientOptions client;
  if (!options.alpn.empty()) client.alpn = options.alpn;
  if (options.certificate) {
    auto identity = vexa_phone::load_or_create_phone_identity(options.dir);
    if (!identity) {
      std::fprintf(stderr, "phone identity: %s\n", identity.error().c_str());
      return kFailed;
    }
    std::printf("phone fingerprint: %s\n",
                vexa_remote_net::fingerprint_text(
                    vexa_remote_net::certificate_fingerprint(identity->cert))
                    .c_str());
    client.certificate = *identity;
  }

  asio::io_context io;
  auto phone = vexa_phone::PhoneTransport::connect(io, *address, client);
  if (!phone) {
    std::fprintf(stderr, "cannot connect: %s\n", phone.error().c_str());
    return kFailed;
  }
  auto& connection = (*phone)->connection();
  vexa_phone::run_until(io, [&] { return connection.state() != ConnectionState::Handshaking; },
                        std::chrono::milliseconds(5000));
  if (connection.state() != ConnectionState::Established) {
    const auto& close = connection.close_info();
    std::fprintf(stderr, "connection refused: code %#llx %s %s\n",
                 static_cast<unsigned long long>(close.code), close.reason.c_str(),
                 connection.error_text().c_str());
    return kFailed;
  }
  if (auto fingerprint = (*phone)->host_fingerprint()) {
    std::printf("PC fingerprint: %s\n", vexa_remote_net::fingerprint_text(*fingerprint).c_str());
  }
  std::printf("protocol: %s\n", connection.alpn().c_str());
  if (options.session || options.mocap) {
    std::optional<int> code;
    // Named, not a temporary in the awaited call: GCC 12 may destroy such a temporary twice.
    const cli::MocapAsked mocap{.name = options.name, .code = options.code, .pings = options.pings};
    // One co_await per statement: GCC 12 mishandles co_await inside a conditional expression.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (options.mocap) {
            code = co_await cli::run_mocap(**phone, mocap, *client.certificate);
          } else {
            code = co_await run_session(**phone, options, *client.certificate);
          }
        },
        asio::detached);
    // Only guards a hang: an hour beyond what the run was asked to spend listening and streaming.
    // --seconds twice: the waits for displays not listed yet, and the streams.
    const auto guard = std::chrono::hours(1) + 2 * std::chrono::seconds(options.seconds) +
                       std::chrono::milliseconds(options.wait_ms) * static_cast<long>(options.steps.size() + 1);
    vexa_phone::run_until(io, [&] { return code.has_value(); }, guard);
    if (!code) std::fprintf(stderr, "vexa-phone: the run went on an hour past what it was asked to take; it stops\n");
    if (connection.state() == ConnectionState::Established) connection.close(0, "bye");
    vexa_phone::run_until(io, [&] { return connection.state() == ConnectionState::Closed; },
                          std::chrono::milliseconds(1000));
    return code.value_or(kFailed);
  }
  return cli::run_plain(io, connection, {.frames = options.frames, .datagrams = options.datagrams,
                                         .wait = std::chrono::milliseconds(options.wait_ms)});
}
