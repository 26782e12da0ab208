// vexa-phone: the test phone on the command line. Connects to a host with its own client
// certificate (kept in a folder, so later runs are the same phone), reports the host certificate's
// fingerprint, sends frames on a bidirectional stream and datagrams, and prints what comes back.
// --session pairs (with --code, else a code typed on standard input) when the PC does not know
// the phone, starts a desktop session, runs the steps, listens and streams as asked, and ends it;
// --mocap opens motion capture. `--help` says it all.
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vexa_phone/audio_client.h"
#include "vexa_phone/input_client.h"
#include "vexa_phone/mocap_client.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"

namespace {

using vexa_remote_net::Bytes;
using vexa_remote_net::ConnectionState;

constexpr std::string_view kExporterLabel = "EXPORTER-vexaro-desk-pairing";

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
using Step = std::variant<InputStep, PointerStep, ClipboardSet, ClipboardRead>;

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
    std::uint32_t display = 0;
    std::uint16_t width = 1920;
    std::uint16_t height = 1080;
    std::uint8_t fps = 60;
  };
  std::vector<Stream> streams;
  std::vector<vexa_remote::wire::Codec> codecs;
  int seconds = 5;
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
      "                  [--seconds N] [--no-ack]\n"
      "       vexa-phone --mocap [--code CODE] [--name TEXT] [--pings N] [--host ADDR] [--port PORT]\n"
      "                  [--dir FOLDER]\n"
      "       vexa-phone --help\n"
      "\n"
      "Without --session or --mocap it connects, sends the frames and datagrams and prints what\n"
      "comes back for --wait MS.\n"
      "\n"
      "  --host ADDR          the PC's IP address (default {host})\n"
      "  --port PORT          the PC's UDP port (default {port})\n"
      "  --dir FOLDER         where the phone keeps its certificate, so that later runs are the same\n"
      "                       phone (default ./{dir})\n"
      "  --alpn TEXT          offers TEXT as the application protocol, each one given in turn\n"
      "                       (default {alpn}, the PC's)\n"
      "  --no-cert            shows the PC no phone certificate, which it refuses (default: the\n"
      "                       phone's certificate from --dir)\n"
      "  --frame TEXT         sends TEXT as one length-prefixed frame, all on one stream the phone\n"
      "                       opens (default: none, and no stream)\n"
      "  --datagram TEXT      sends TEXT as one datagram (default: none)\n"
      "  --wait MS            how long to listen, in milliseconds, for what comes back, for --audio\n"
      "                       and for a --clipboard-read (default {wait})\n"
      "  --code CODE          the six-digit pairing code the PC shows (\"123 456\" or 123456); without\n"
      "                       it the phone asks for the code on standard input when the PC does not\n"
      "                       know it yet, and asks again after a wrong one\n"
      "  --name TEXT          the phone's name on the PC (default {name})\n"
      "  --session            pairs when needed, starts a desktop session, lists the displays, adds\n"
      "                       the monitors, runs the steps in the order given, listens (--audio),\n"
      "                       streams (--stream) and ends the session\n"
      "  --limit N            the most displays the session may have, the PC's own displays counted\n"
      "                       (default {limit}: beside one PC display, room for {added} monitors)\n"
      "  --add WxH            asks the PC for one more monitor and lists the displays again; the PC\n"
      "                       chooses its size (the app makes its layout's next monitor, whatever\n"
      "                       W x H says)\n"
      "  --audio              after the steps, asks for the PC's sound, listens for --wait MS and\n"
      "                       counts packets, gaps and the tone's frequency\n"
      "  --stream ID[:WxH[@FPS]]  after the steps, streams display ID (default {width}x{height}@{fps}),\n"
      "                       decoding every frame, and reports per stream what came\n"
      "  --codec h264|hevc|tiles  the codecs the phone offers (default h264)\n"
      "  --seconds N          how long the streams run (default {seconds})\n"
      "  --no-ack             holds back the frames' acknowledgements (default: each acknowledged)\n"
      "  --mocap              pairs when needed, starts motion capture, prints the PC's first\n"
      "                       messages, sends --pings N clock pings (default {pings}) and ends\n"
      "\n"
      "STEP, in the order given (DISPLAY is an id from the display list; X and Y go from 0 to 1):\n"
      "  --move DISPLAY,X,Y             moves the pointer (input stream)\n"
      "  --click DISPLAY,X,Y[,BUTTON]   presses and releases BUTTON (default 0): 0 left, 1 right,\n"
      "                                 2 middle, 3 X1, 4 X2\n"
      "  --wheel DISPLAY,X,Y,DX,DY      turns the wheel\n"
      "  --key USAGE                    presses and releases a key (HID usage, e.g. 4 = A,\n"
      "                                 0x28 = Enter)\n"
      "  --text TEXT                    types a text\n"
      "  --pointer DISPLAY,X,Y          moves the pointer with a datagram\n"
      "  --clipboard-set TEXT           puts a text on the PC's clipboard\n"
      "  --clipboard-read               prints the PC's clipboard text when the PC sends it: it\n"
      "                                 sends it only when it changed, so the text of a\n"
      "                                 --clipboard-set before comes back; else it waits --wait MS\n",
      fmt::arg("wait", d.wait_ms), fmt::arg("host", d.host), fmt::arg("port", d.port), fmt::arg("dir", d.dir),
      fmt::arg("alpn", vexa_remote_net::kAlpn), fmt::arg("name", d.name), fmt::arg("limit", d.limit),
      fmt::arg("added", d.limit - 1), fmt::arg("width", stream.width), fmt::arg("height", stream.height),
      fmt::arg("fps", stream.fps), fmt::arg("seconds", d.seconds), fmt::arg("pings", d.pings));
}

int usage() {
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}

// A wrong argument: says which and why, then the help.
int usage(const std::string& why) {
  std::fprintf(stderr, "vexa-phone: %s\n\n", why.c_str());
  return usage();
}

std::string printable(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  }
  return text;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

Bytes framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Whole frames at the front of `buffer`, removed from it.
std::vector<Bytes> take_frames(Bytes& buffer) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (buffer.size() - at >= 4) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(buffer[at + i]) << (8 * i);
    if (buffer.size() - at - 4 < n) break;
    frames.emplace_back(buffer.begin() + static_cast<long>(at + 4),
                        buffer.begin() + static_cast<long>(at + 4 + n));
    at += 4 + n;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
  return frames;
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

// What the phone knows of the PC's displays: the latest list it sent.
struct SessionView {
  wire::host_message::Displays displays;
};

// Why a session stopped under the phone (a wait found the control stream ended, or a send
// failed), as one line after `what` (the step it cut short, or nothing): the PC's Refuse, read
// when it still waits on the control stream; else a lost connection; else `failure`. The exit
// status: 0 when the PC ended the session in order.
asio::awaitable<int> stopped(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                             const std::string& what, const std::string& failure = "") {
  while (!control.ended_by_host() && co_await control.wait_readable(Clock::now())) {
    if (!co_await control.next()) break;
  }
  const auto& connection = phone.connection();
  int status = 1;
  std::string why;
  if (const auto reason = control.ended_by_host()) {
    switch (*reason) {
      case wire::EndReason::Ended:
        why = "the PC ended the session (reason 0)";
        status = 0;
        break;
      case wire::EndReason::Replaced:
        why = "the PC ended the session (reason 2): a newer session took its place";
        status = 0;
        break;
      case wire::EndReason::HostStopping:
        why = "the PC ended the session (reason 4): its phone link was turned off (Stop sharing), or it is quitting";
        status = 0;
        break;
      default:
        why = fmt::format("the PC ended the session (reason {})", static_cast<int>(*reason));
        break;
    }
  } else if (connection.state() != ConnectionState::Established) {
    why = "the connection to the PC ended before the session did";
    if (!connection.error_text().empty()) why += ": " + connection.error_text();
  } else {
    why = failure.empty() ? "the PC closed the session's control stream" : failure;
  }
  std::fprintf(status == 0 ? stdout : stderr, "%s%s\n", what.c_str(), why.c_str());
  co_return status;
}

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
  co_return Waited{.message = std::move(message), .ended = false};
}

// Asks for the PC's sound, decodes it for `wait_ms` and reports what came; then asks for silence.
// An exit status when the session stopped meanwhile.
asio::awaitable<std::optional<int>> listen(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                                           int wait_ms, SessionView& view) {
  auto listener = vexa_phone::AudioListener::create();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    co_return 1;
  }
  wire::phone_message::AudioRequest request;
  request.codecs = {wire::AudioCodec::Opus};
  const wire::PhoneMessage ask = request;
  if (!co_await control.send(ask)) co_return co_await stopped(phone, control, "--audio: ");
  for (;;) {
    auto message = co_await control.next();
    if (!message || control.ended_by_host()) co_return co_await stopped(phone, control, "--audio: ");
    if (const auto* format = std::get_if<wire::host_message::AudioFormat>(&*message)) {
      std::printf("sound: Opus %u Hz, %u channels, %u samples per packet\n", format->rate, format->channels,
                  format->frame_samples);
      break;
    }
    if (std::holds_alternative<wire::host_message::AudioStopped>(*message)) {
      std::printf("the PC has no sound\n");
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
  std::printf("display %u: %ux%u codec %d · %u frames (%.1f/s) · %u key · %u tile batches · %llu B"
              " (%.0f B/frame) · age p50 %.1f ms p99 %.1f ms · decode p50 %.1f ms%s%s\n",
              start->display, start->width, start->height, static_cast<int>(start->codec), report.frames,
              report.frames / seconds, report.key_frames, report.tile_batches,
              static_cast<unsigned long long>(report.bytes),
              report.frames ? static_cast<double>(report.bytes) / report.frames : 0.0,
              static_cast<double>(percentile(ages, 0.5)) / 1000, static_cast<double>(percentile(ages, 0.99)) / 1000,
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


// Opens the streams asked for, lets them run while it reads the control stream, and reports them,
// and each stream that did not come. An exit status when the session stopped meanwhile.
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
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);
  while (!ended && Clock::now() < until) {
    const auto waited = co_await next_before(control, until, view);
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
  for (const auto& report : media.streams()) print_stream(*report, options.seconds, view.displays);
  std::vector<std::uint32_t> told;
  for (const auto& stream : options.streams) {
    const std::uint32_t id = stream.display;
    if (std::ranges::find(told, id) != told.end()) continue;
    told.push_back(id);
    const bool started = std::ranges::any_of(media.streams(), [&](const auto& report) {
      return report->start && report->start->display == id;
    });
    const bool listed =
        std::ranges::any_of(view.displays.displays, [&](const auto& display) { return display.id == id; });
    if (std::ranges::find(failed, id) != failed.end()) {
      std::printf("display %u: the PC could not capture it, so its stream ended\n", id);
    } else if (started) {
      continue;
    } else if (!listed) {
      std::vector<std::string> ids;
      for (const auto& display : view.displays.displays) ids.push_back(std::to_string(display.id));
      std::printf("display %u: no stream came: the PC has no display %u up (its list: %s)\n", id, id,
                  ids.empty() ? "none" : fmt::format("{}", fmt::join(ids, ", ")).c_str());
    } else if (!ended) {
      std::printf("display %u: no stream came in %d s\n", id, options.seconds);
    }
  }
  if (ended) co_return co_await stopped(phone, control, "");
  co_return std::nullopt;
}

// The pairing code: the one given with --code, else one typed on standard input. `why` says why
// it gave none when it stops.
vexa_phone::CodeSource code_source(const Options& options, std::string& why) {
  if (options.code) {
    return [code = *options.code, given = false, &why]() mutable -> asio::awaitable<std::optional<std::string>> {
      if (given) {
        why = "the PC did not take the code given with --code";
        co_return std::nullopt;
      }
      given = true;
      co_return code;
    };
  }
  return [typed = vexa_phone::typed_code(STDIN_FILENO, std::cout), &why]() -> asio::awaitable<std::optional<std::string>> {
    auto code = co_await typed();
    if (!code) why = "standard input closed before a code was typed; pass --code CODE";
    co_return code;
  };
}

// Pairs when the PC does not know this phone; false, said on standard error, when it did not. A
// person typing codes hears what the PC made of each wrong one.
asio::awaitable<bool> pair(vexa_phone::PhoneControl& control, const Options& options,
                           const vexa_remote_net::HostIdentity& identity) {
  std::string why;
  const auto codes = code_source(options, why);
  vexa_phone::PairingOptions pairing;
  if (!options.code) {
    pairing.new_code_when_locked = true;
    pairing.notes = [](const vexa_phone::PairingNote& note) {
      using Kind = vexa_phone::PairingNote::Kind;
      switch (note.kind) {
        case Kind::WrongCode:
          std::printf("the PC did not take that code: %d %s left for this code\n", note.tries_left,
                      note.tries_left == 1 ? "try" : "tries");
          break;
        case Kind::CodeLocked:
          std::printf("the PC did not take that code and takes no more tries of it: a new code is asked for\n");
          break;
        case Kind::NewCode:
          std::printf("the PC shows a new code\n");
          break;
      }
    };
  }
  const auto paired = co_await control.pair_if_needed(identity, codes, vexa_remote::SystemRandom::get(), pairing);
  if (paired) co_return true;
  if (!why.empty()) {
    std::fprintf(stderr, "pairing stopped: %s\n", why.c_str());
  } else {
    std::fprintf(stderr, "pairing failed: %s\n", paired.error().c_str());
  }
  co_return false;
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

// Runs one step; an exit status when the session stopped under it. `echo_due` is set by a
// clipboard text sent, which the PC sends back.
asio::awaitable<std::optional<int>> run_step(vexa_phone::PhoneTransport& phone, vexa_phone::PhoneControl& control,
                                             const Options& options, const Step& step,
                                             std::unique_ptr<vexa_phone::PhoneInput>& input, bool& echo_due,
                                             SessionView& view) {
  if (!input && (std::holds_alternative<InputStep>(step) || std::holds_alternative<PointerStep>(step))) {
    auto opened = vexa_phone::PhoneInput::open(phone);
    if (!opened) co_return co_await stopped(phone, control, "input: ", opened.error());
    input = std::move(*opened);
  }
  if (const auto* in = std::get_if<InputStep>(&step)) {
    if (auto sent = co_await input->send(in->event); !sent) {
      co_return co_await stopped(phone, control, "input: ", sent.error());
    }
  } else if (const auto* pointer = std::get_if<PointerStep>(&step)) {
    if (auto sent = input->move(pointer->display, pointer->x, pointer->y); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().c_str());
    }
  } else if (const auto* set = std::get_if<ClipboardSet>(&step)) {
    const wire::PhoneMessage message = wire::phone_message::Clipboard{set->text};
    if (!co_await control.send(message)) co_return co_await stopped(phone, control, "--clipboard-set: ");
    echo_due = true;
  } else {
    const auto patience = echo_due ? std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardEchoPatience)
                                   : std::chrono::milliseconds(options.wait_ms);
    echo_due = false;
    const auto until = Clock::now() + patience;
    for (;;) {
      const auto waited = co_await next_before(control, until, view);
      if (waited.ended) co_return co_await stopped(phone, control, "--clipboard-read: ");
      if (!waited.message) {
        std::printf("PC clipboard: no change in %lld ms (the PC sends its clipboard only when it changes)\n",
                    static_cast<long long>(patience.count()));
        break;
      }
      if (const auto* text = std::get_if<wire::host_message::Clipboard>(&*waited.message)) {
        if (text->text.empty()) {
          std::printf("PC clipboard: empty\n");
        } else {
          std::printf("PC clipboard (%zu B): %s\n", text->text.size(), text->text.c_str());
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
    co_return 1;
  }
  vexa_phone::PhoneControl& control = **opened;
  const auto& hello = control.host_hello();
  std::printf("PC \"%s\" (protocol %u)%s\n", hello.name.c_str(), hello.version,
              hello.paired ? ", already paired" : "");
  const bool paired = co_await pair(control, options, identity);
  if (!paired) co_return 1;
  const wire::PhoneMessage start = wire::phone_message::Start{static_cast<std::uint8_t>(options.limit)};
  if (!co_await control.send(start)) co_return co_await stopped(phone, control, "");
  SessionView view;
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
      std::printf("%s: the PC added no monitor%s\n", asked.c_str(),
                  room ? "" : fmt::format(": it has no room for another (--limit {} counts the PC's own displays)",
                                          options.limit).c_str());
    }
  }
  std::unique_ptr<vexa_phone::PhoneInput> input;
  bool echo_due = false;
  for (const auto& step : options.steps) {
    if (auto stop = co_await run_step(phone, control, options, step, input, echo_due, view)) co_return *stop;
  }
  if (std::ranges::any_of(options.steps, [](const Step& step) { return std::holds_alternative<InputStep>(step); })) {
    // Ending the stream lets go of anything held; waiting for the PC's acknowledgement keeps the
    // End below from overtaking the events.
    if (input->finish()) (void)co_await input->acknowledged();
  }
  if (options.audio) {
    if (auto stop = co_await listen(phone, control, options.wait_ms, view)) co_return *stop;
  }
  if (!options.streams.empty()) {
    if (auto stop = co_await stream_displays(phone, control, options, view)) co_return *stop;
  }
  const auto reason = co_await control.end_session();
  if (!reason) co_return co_await stopped(phone, control, "", reason.error());
  std::printf("session ended (reason %d)\n", static_cast<int>(*reason));
  co_return 0;
}

std::string describe(const tarnu::mocap::MocapMessage& message) {
  namespace mocap = tarnu::mocap;
  if (const auto* hello = std::get_if<mocap::Hello>(&message)) {
    return fmt::format("hello {} \"{}\" \"{}\"", hello->version, hello->language, hello->name);
  }
  if (const auto* mode = std::get_if<mocap::SessionMode>(&message)) return fmt::format("mode {}", mode->value);
  if (const auto* answer = std::get_if<mocap::ClockAnswer>(&message)) {
    return fmt::format("clock: received {} us, sent {} us", answer->received_us, answer->sent_us);
  }
  if (const auto* step = std::get_if<mocap::GuideStep>(&message)) return fmt::format("step {}", step->step);
  return fmt::format("message of type {}", mocap::message_type(message));
}

// Hello, pairing when needed, MocapStart, the PC's first three messages, the pings, End.
asio::awaitable<int> run_mocap(vexa_phone::PhoneTransport& phone, const Options& options,
                               const vexa_remote_net::HostIdentity& identity) {
  auto hello_message = vexa_phone::test_phone_hello(options.name);
  auto control = co_await vexa_phone::PhoneControl::open(phone, std::move(hello_message));
  if (!control) {
    std::fprintf(stderr, "%s\n", control.error().c_str());
    co_return 1;
  }
  const bool paired = co_await pair(**control, options, identity);
  if (!paired) co_return 1;
  if (!co_await vexa_phone::start_mocap(**control)) co_return 1;
  const auto print_next = [&]() -> asio::awaitable<bool> {
    auto incoming = co_await vexa_phone::next_mocap(**control);
    if (const auto* message = std::get_if<tarnu::mocap::MocapMessage>(&incoming)) {
      std::printf("%s\n", describe(*message).c_str());
      co_return true;
    }
    std::fprintf(stderr, "the PC ended Mocap\n");
    co_return false;
  };
  for (int i = 0; i < 3; ++i) {
    if (!co_await print_next()) co_return 1;
  }
  for (int i = 0; i < options.pings; ++i) {
    tarnu::mocap::ClockProbe probe;
    probe.probe[0] = static_cast<std::uint8_t>(i);
    const tarnu::mocap::MocapMessage ping = probe;
    if (!co_await vexa_phone::send_mocap(**control, ping)) co_return 1;
    if (!co_await print_next()) co_return 1;
  }
  if (!co_await vexa_phone::end_mocap(**control)) co_return 1;
  std::printf("Mocap ended\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe: a run that fails keeps what it said before.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--no-cert") {
      options.certificate = false;
    } else if (arg == "--host" && (v = value())) {
      options.host = v;
    } else if (arg == "--port" && (v = value())) {
      options.port = static_cast<std::uint16_t>(std::atoi(v));
    } else if (arg == "--dir" && (v = value())) {
      options.dir = v;
    } else if (arg == "--alpn" && (v = value())) {
      options.alpn.emplace_back(v);
    } else if (arg == "--frame" && (v = value())) {
      options.frames.emplace_back(v);
    } else if (arg == "--datagram" && (v = value())) {
      options.datagrams.emplace_back(v);
    } else if (arg == "--wait" && (v = value())) {
      options.wait_ms = std::max(0, std::atoi(v));
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    } else if ((arg == "--move" || arg == "--click" || arg == "--wheel" || arg == "--pointer") && (v = value())) {
      unsigned display = 0, button = 0;
      float x = 0, y = 0, dx = 0, dy = 0;
      const int n = std::sscanf(v, "%u,%f,%f,%f,%f", &display, &x, &y, &dx, &dy);
      if (arg == "--wheel") {
        if (n != 5) return usage(fmt::format("{} does not take \"{}\"", arg, v));
        options.steps.push_back(InputStep{ie::Wheel{display, x, y, dx, dy, false}});
      } else if (arg == "--click") {
        const int m = std::sscanf(v, "%u,%f,%f,%u", &display, &x, &y, &button);
        if (m < 3 || button >= wire::kMouseButtonCount) return usage(fmt::format("{} does not take \"{}\"", arg, v));
        const auto which = static_cast<wire::MouseButton>(button);
        options.steps.push_back(InputStep{ie::Button{display, x, y, which, true}});
        options.steps.push_back(InputStep{ie::Button{display, x, y, which, false}});
      } else if (n != 3) {
        return usage(fmt::format("{} does not take \"{}\"", arg, v));
      } else if (arg == "--move") {
        options.steps.push_back(InputStep{ie::Move{display, x, y}});
      } else {
        options.steps.push_back(PointerStep{display, x, y});
      }
    } else if (arg == "--key" && (v = value())) {
      const unsigned long usage_code = std::strtoul(v, nullptr, 0);
      if (usage_code == 0 || usage_code > 0xFFFF) return usage(fmt::format("{} does not take \"{}\"", arg, v));
      options.steps.push_back(InputStep{ie::Key{static_cast<std::uint16_t>(usage_code), true}});
      options.steps.push_back(InputStep{ie::Key{static_cast<std::uint16_t>(usage_code), false}});
    } else if (arg == "--text" && (v = value())) {
      options.steps.push_back(InputStep{ie::Text{v}});
    } else if (arg == "--clipboard-set" && (v = value())) {
      options.steps.push_back(ClipboardSet{v});
    } else if (arg == "--audio") {
      options.audio = true;
    } else if (arg == "--clipboard-read") {
      options.steps.push_back(ClipboardRead{});
    } else if (arg == "--session") {
      options.session = true;
    } else if (arg == "--mocap") {
      options.mocap = true;
    } else if (arg == "--pings" && (v = value())) {
      options.pings = std::atoi(v);
    } else if (arg == "--code" && (v = value())) {
      auto code = vexa_phone::code_digits(v);
      if (!code) return usage(fmt::format("--code takes the six digits the PC shows, not \"{}\"", v));
      options.code = std::move(*code);
    } else if (arg == "--name" && (v = value())) {
      options.name = v;
    } else if (arg == "--limit" && (v = value())) {
      options.limit = std::atoi(v);
    } else if (arg == "--add" && (v = value())) {
      unsigned width = 0, height = 0;
      if (std::sscanf(v, "%ux%u", &width, &height) != 2 || width == 0 || height == 0 || width > 0xFFFF ||
          height > 0xFFFF) {
        return usage(fmt::format("{} does not take \"{}\"", arg, v));
      }
      options.add.emplace_back(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    } else if (arg == "--stream" && (v = value())) {
      Options::Stream stream;
      unsigned id = 0, width = 0, height = 0, fps = 60;
      const int n = std::sscanf(v, "%u:%ux%u@%u", &id, &width, &height, &fps);
      if (n < 1 || n == 2 || (n >= 3 && (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)) || fps > 255) {
        return usage(fmt::format("{} does not take \"{}\"", arg, v));
      }
      stream.display = id;
      if (n >= 3) {
        stream.width = static_cast<std::uint16_t>(width);
        stream.height = static_cast<std::uint16_t>(height);
      }
      stream.fps = static_cast<std::uint8_t>(fps);
      options.streams.push_back(stream);
    } else if (arg == "--codec" && (v = value())) {
      const std::string codec = v;
      if (codec == "h264") options.codecs.push_back(wire::Codec::H264);
      else if (codec == "hevc") options.codecs.push_back(wire::Codec::Hevc);
      else if (codec == "tiles") options.codecs.push_back(wire::Codec::Tiles);
      else return usage(fmt::format("{} does not take \"{}\"", arg, v));
    } else if (arg == "--seconds" && (v = value())) {
      options.seconds = std::max(1, std::atoi(v));
    } else if (arg == "--no-ack") {
      options.ack = false;
    } else {
      return usage(fmt::format("{}: {}", arg, arg.starts_with("--") ? "unknown option or missing value" : "unexpected argument"));
    }
  }

  if ((options.session || options.mocap) && !options.certificate) {
    return usage("--session and --mocap need the phone's certificate: leave out --no-cert");
  }
  auto address = vexa_remote_net::SocketAddress::parse(options.host, options.port);
  if (!address) {
    std::fprintf(stderr, "not an IP address: %s\n", options.host.c_str());
    return 2;
  }
  vexa_phone::ClientOptions client;
  if (!options.alpn.empty()) client.alpn = options.alpn;
  if (options.certificate) {
    auto identity = vexa_phone::load_or_create_phone_identity(options.dir);
    if (!identity) {
      std::fprintf(stderr, "phone identity: %s\n", identity.error().c_str());
      return 1;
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
    return 1;
  }
  auto& connection = (*phone)->connection();
  vexa_phone::run_until(io, [&] { return connection.state() != ConnectionState::Handshaking; },
                        std::chrono::milliseconds(5000));
  if (connection.state() != ConnectionState::Established) {
    const auto& close = connection.close_info();
    std::fprintf(stderr, "connection refused: code %#llx %s %s\n",
                 static_cast<unsigned long long>(close.code), close.reason.c_str(),
                 connection.error_text().c_str());
    return 1;
  }
  if (auto fingerprint = (*phone)->host_fingerprint()) {
    std::printf("PC fingerprint: %s\n", vexa_remote_net::fingerprint_text(*fingerprint).c_str());
  }
  std::printf("protocol: %s\n", connection.alpn().c_str());
  if (options.session || options.mocap) {
    std::optional<int> code;
    // One co_await per statement: GCC 12 mishandles co_await inside a conditional expression.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (options.mocap) {
            code = co_await run_mocap(**phone, options, *client.certificate);
          } else {
            code = co_await run_session(**phone, options, *client.certificate);
          }
        },
        asio::detached);
    vexa_phone::run_until(io, [&] { return code.has_value(); }, std::chrono::hours(1));
    if (connection.state() == ConnectionState::Established) connection.close(0, "bye");
    vexa_phone::run_until(io, [&] { return connection.state() == ConnectionState::Closed; },
                          std::chrono::milliseconds(1000));
    return code.value_or(1);
  }
  if (auto keys = connection.export_keying_material(kExporterLabel, {}, 32)) {
    std::printf("exported keying material: %s\n", hex(*keys).c_str());
  }

  std::optional<std::int64_t> control;
  if (!options.frames.empty()) {
    auto stream = connection.open_bidi_stream();
    if (!stream) {
      std::fprintf(stderr, "stream: %s\n", stream.error().c_str());
      return 1;
    }
    control = *stream;
    for (const auto& body : options.frames) (void)connection.write(*control, framed(body));
  }
  for (const auto& text : options.datagrams) {
    const Bytes bytes(text.begin(), text.end());
    if (!connection.send_datagram(bytes)) std::fprintf(stderr, "datagram not sent\n");
  }

  Bytes pending;
  std::array<std::uint8_t, 65536> chunk;
  vexa_phone::run_until(
      io,
      [&] {
        if (control) {
          while (std::size_t n = connection.read(*control, chunk)) {
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
          }
          for (const Bytes& frame : take_frames(pending)) {
            std::printf("frame (%zu B): %s\n", frame.size(), printable(frame).c_str());
          }
        }
        while (auto datagram = connection.receive_datagram()) {
          std::printf("datagram (%zu B): %s\n", datagram->size(), printable(*datagram).c_str());
        }
        while (auto uni = connection.accept_uni_stream()) {
          std::printf("stream %lld opened by the PC\n", static_cast<long long>(*uni));
        }
        return connection.state() != ConnectionState::Established;
      },
      std::chrono::milliseconds(options.wait_ms));
  if (connection.state() == ConnectionState::Established) {
    connection.close(0, "bye");
    vexa_phone::run_until(io, [&] { return connection.state() == ConnectionState::Closed; },
                          std::chrono::milliseconds(1000));
  } else {
    const auto& close = connection.close_info();
    std::printf("the PC closed: code %llu \"%s\"\n", static_cast<unsigned long long>(close.code),
                close.reason.c_str());
  }
  return 0;
}
