#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexa_remote/wire_error.h"
#include "vexa_remote/wire_reader.h"
#include "vexa_remote/wire_writer.h"

// The control stream's messages: `PhoneMessage` (phone to host) and `HostMessage` (host to phone).
// Each enumeration is a std::variant whose alternative index is the variant index on the wire; the
// fields of each struct are declared in wire order. Both directions encode and decode, so the test
// phone speaks the same bytes. Pure code; thread-compatible.
namespace vexa_remote::wire {

// The protocol version of this message set; a phone below it is refused.
inline constexpr std::uint16_t kProtocolVersion = 5;

// Video codecs. In `Hello` an enumeration index, in `MediaHeader` one byte.
enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2, Tiles = 3 };
inline constexpr std::uint32_t kCodecCount = 4;

// The host's operating system, one byte.
enum class Os : std::uint8_t { Mac = 0, Windows = 1, Linux = 2 };
inline constexpr std::uint32_t kOsCount = 3;

// How much the phone needs a display's stream now.
enum class ViewMode : std::uint8_t { Hidden = 0, Visible = 1, Focused = 2 };
inline constexpr std::uint32_t kViewModeCount = 3;

enum class AudioCodec : std::uint8_t { Opus = 0 };
inline constexpr std::uint32_t kAudioCodecCount = 1;

// `PairFailed` reasons. An 8-bit field: values outside the list still decode.
enum class PairFailReason : std::uint8_t {
  Counted = 0,     // the attempt failed and counts towards the limit
  TooMany = 1,     // too many failures on this connection
  OutOfOrder = 2,  // no code was asked for, or there is no key to confirm
};

// `Refuse` reasons. An 8-bit field: values outside the list still decode.
enum class EndReason : std::uint8_t {
  Ended = 0,         // normal end; also the answer to a PC VR request and the end of motion capture
  NotPaired = 1,     // a message other than a pairing message before pairing
  Replaced = 2,      // a newer desktop session took this one's place
  OldVersion = 3,    // the phone's protocol version is below kProtocolVersion
  HostStopping = 4,  // the host is stopping
};

// The `kind` byte of a display record. An 8-bit field: values outside the list still decode.
enum class DisplayKind : std::uint8_t { Physical = 0, Virtual = 1, PhoneMonitor = 2 };

// The phone platform for PC VR, from `peer_platform`.
enum class PhoneOs : std::uint8_t { Android = 0, Ios = 1, None = 2 };

// Where the phone places a display in its own layout space, in the phone's units.
struct DisplayPlacement {
  std::uint32_t display = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const DisplayPlacement&) const = default;
};

// One display of `Displays`.
struct DisplayRecord {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::uint16_t refresh_hz = 0;
  DisplayKind kind = DisplayKind::Physical;
  bool primary = false;
  std::int32_t x = 0;  // desktop position of the top-left corner, pixels
  std::int32_t y = 0;
  std::uint32_t logical_width = 0;  // scaled pixels
  std::uint32_t logical_height = 0;
  bool operator==(const DisplayRecord&) const = default;
};

// One display mode of `Resolutions`.
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

namespace phone_message {
struct Hello {
  std::uint16_t version = 0;
  std::string platform;  // system name, "/", version: "android/14"
  std::string name;
  std::vector<Codec> codecs;
  std::uint16_t hello_a = 0;  // kept with the session, never used by the host
  std::uint16_t hello_b = 0;
  std::uint8_t hello_c = 0;
  bool local_pointer = false;
  bool operator==(const Hello&) const = default;
};
struct PairRequest {
  bool operator==(const PairRequest&) const = default;
};
struct PairSpake {
  std::vector<std::uint8_t> message;
  bool operator==(const PairSpake&) const = default;
};
struct PairConfirm {
  std::array<std::uint8_t, 32> mac{};
  bool operator==(const PairConfirm&) const = default;
};
struct OpenStream {
  std::uint32_t display = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fps = 0;
  bool operator==(const OpenStream&) const = default;
};
struct CloseStream {
  std::uint32_t display = 0;
  bool operator==(const CloseStream&) const = default;
};
struct StreamMode {
  std::uint32_t display = 0;
  ViewMode mode = ViewMode::Hidden;
  bool operator==(const StreamMode&) const = default;
};
struct FrameAck {
  std::uint32_t display = 0;
  std::uint32_t frame = 0;
  bool operator==(const FrameAck&) const = default;
};
struct StreamRequest {
  std::uint32_t display = 0;
  bool operator==(const StreamRequest&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct AddMonitor {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t refresh = 0;
  bool operator==(const AddMonitor&) const = default;
};
struct RemoveMonitor {
  std::uint32_t display = 0;
  bool operator==(const RemoveMonitor&) const = default;
};
struct Ping {
  std::uint64_t value = 0;
  bool operator==(const Ping&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
struct AudioRequest {
  std::vector<AudioCodec> codecs;  // empty: stop sending audio
  bool operator==(const AudioRequest&) const = default;
};
struct SetResolution {
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetResolution&) const = default;
};
struct Arrange {
  std::vector<DisplayPlacement> placements;
  bool operator==(const Arrange&) const = default;
};
struct Start {
  std::uint8_t monitor_limit = 0;
  bool operator==(const Start&) const = default;
};
struct PcvrStart {
  std::string client_name;
  bool operator==(const PcvrStart&) const = default;
};
struct MocapStart {
  bool operator==(const MocapStart&) const = default;
};
struct MocapData {
  std::vector<std::uint8_t> data;
  bool operator==(const MocapData&) const = default;
};
}  // namespace phone_message

using PhoneMessage =
    std::variant<phone_message::Hello, phone_message::PairRequest, phone_message::PairSpake,
                 phone_message::PairConfirm, phone_message::OpenStream, phone_message::CloseStream,
                 phone_message::StreamMode, phone_message::FrameAck, phone_message::StreamRequest,
                 phone_message::Clipboard, phone_message::AddMonitor, phone_message::RemoveMonitor,
                 phone_message::Ping, phone_message::End, phone_message::AudioRequest,
                 phone_message::SetResolution, phone_message::Arrange, phone_message::Start,
                 phone_message::PcvrStart, phone_message::MocapStart, phone_message::MocapData>;

namespace host_message {
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string name;
  Os os = Os::Windows;
  bool paired = false;
  std::vector<std::string> addrs;  // "address:port"
  bool virtual_displays = false;
  bool operator==(const Hello&) const = default;
};
struct PairPrompt {
  bool operator==(const PairPrompt&) const = default;
};
struct PairSpake {
  std::vector<std::uint8_t> message;
  bool operator==(const PairSpake&) const = default;
};
struct PairConfirm {
  std::array<std::uint8_t, 32> mac{};
  bool operator==(const PairConfirm&) const = default;
};
struct PairFailed {
  PairFailReason reason = PairFailReason::Counted;
  bool operator==(const PairFailed&) const = default;
};
struct Displays {
  std::vector<DisplayRecord> displays;
  bool room = false;  // one more virtual monitor can be added for this phone
  bool operator==(const Displays&) const = default;
};
// Passed from a platform pointer source to the phone unchanged; the values' meaning is the
// source's.
struct PointerShape {
  std::uint32_t id = 0;
  std::array<std::uint16_t, 4> before_pixels{};
  std::vector<std::uint8_t> pixels;
  std::array<std::uint16_t, 2> after_pixels{};
  bool operator==(const PointerShape&) const = default;
};
struct PointerShapeId {
  std::uint32_t id = 0;
  bool operator==(const PointerShapeId&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Pong {
  std::uint64_t value = 0;
  bool operator==(const Pong&) const = default;
};
struct Refuse {
  EndReason reason = EndReason::Ended;
  bool operator==(const Refuse&) const = default;
};
struct AudioFormat {
  AudioCodec codec = AudioCodec::Opus;
  std::uint32_t rate = 0;  // samples per second
  std::uint8_t channels = 0;
  std::uint16_t frame_samples = 0;  // per channel in each packet
  bool operator==(const AudioFormat&) const = default;
};
struct AudioStopped {
  bool operator==(const AudioStopped&) const = default;
};
struct StreamFailed {
  std::uint32_t display = 0;
  bool operator==(const StreamFailed&) const = default;
};
struct Resolutions {
  std::uint32_t display = 0;
  std::vector<Resolution> modes;
  bool operator==(const Resolutions&) const = default;
};
struct MocapData {
  std::vector<std::uint8_t> data;
  bool operator==(const MocapData&) const = default;
};
}  // namespace host_message

using HostMessage =
    std::variant<host_message::Hello, host_message::PairPrompt, host_message::PairSpake,
                 host_message::PairConfirm, host_message::PairFailed, host_message::Displays,
                 host_message::PointerShape, host_message::PointerShapeId, host_message::Clipboard,
                 host_message::Pong, host_message::Refuse, host_message::AudioFormat,
                 host_message::AudioStopped, host_message::StreamFailed, host_message::Resolutions,
                 host_message::MocapData>;

void write(Writer& writer, const PhoneMessage& message);
void write(Writer& writer, const HostMessage& message);
// The message's encoding alone (no frame length).
[[nodiscard]] std::vector<std::uint8_t> encode_phone_message(const PhoneMessage& message);
[[nodiscard]] std::vector<std::uint8_t> encode_host_message(const HostMessage& message);
// One whole frame: the 32-bit little-endian length, then the encoding; built in one buffer so
// that it leaves in one write.
[[nodiscard]] std::vector<std::uint8_t> frame_phone_message(const PhoneMessage& message);
[[nodiscard]] std::vector<std::uint8_t> frame_host_message(const HostMessage& message);

// The message the bytes begin with (trailing bytes are ignored), or `Unreadable`.
[[nodiscard]] std::expected<PhoneMessage, WireError> decode_phone_message(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<HostMessage, WireError> decode_host_message(std::span<const std::uint8_t> bytes);

// The phone platform from `Hello` `platform`: the part before the first "/" compared exactly with
// "android" and "ios"; anything else, or no "/", is None.
[[nodiscard]] PhoneOs peer_platform(std::string_view platform);

}  // namespace vexa_remote::wire
