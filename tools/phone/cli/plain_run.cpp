#include "plain_run.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "exit_status.h"
#include "vexa_phone/phone_transport.h"

namespace vexa_phone::cli {
namespace {

using vexa_remote_net::Bytes;
using vexa_remote_net::ConnectionState;

constexpr std::string_view kExporterLabel = "EXPORTER-vexaro-desk-pairing";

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

// What the plain run holds of a frame from the PC before it gives up on it.
constexpr std::size_t kMostFrameBytes = 16 * 1024 * 1024;
// How long the plain run waits, after --wait MS, for the PC to acknowledge its frames.
constexpr std::chrono::seconds kFramesPatience{5};

// Why a datagram could not leave, in words.
std::string datagram_failure(const vexa_remote_net::Connection& connection, vexa_remote_net::DatagramError error) {
  using vexa_remote_net::DatagramError;
  switch (error) {
    case DatagramError::UnsupportedByPeer:
      return "the PC takes no datagrams";
    case DatagramError::Disabled:
      return "the phone's datagrams are off";
    case DatagramError::TooLarge:
      return fmt::format("larger than the {} bytes a datagram can carry", connection.max_datagram_size().value_or(0));
    case DatagramError::ConnectionLost:
      break;
  }
  return "the connection ended";
}

}  // namespace

int run_plain(asio::io_context& io, vexa_remote_net::Connection& connection, const PlainAsked& asked) {
  if (auto keys = connection.export_keying_material(kExporterLabel, {}, 32)) {
    std::printf("exported keying material: %s\n", hex(*keys).c_str());
  }

  // Something asked did not happen; said on standard error.
  bool failed = false;
  std::optional<std::int64_t> control;
  if (!asked.frames.empty()) {
    auto stream = connection.open_bidi_stream();
    if (!stream) {
      std::fprintf(stderr, "--frame: no stream: %s\n", stream.error().c_str());
      return kFailed;
    }
    control = *stream;
    for (const auto& body : asked.frames) {
      if (auto written = connection.write(*control, framed(body)); !written) {
        std::fprintf(stderr, "--frame (%zu B): not sent: %s\n", body.size(), written.error().c_str());
        failed = true;
      }
    }
  }
  for (const auto& text : asked.datagrams) {
    const Bytes bytes(text.begin(), text.end());
    if (auto sent = connection.send_datagram(bytes); !sent) {
      std::fprintf(stderr, "--datagram (%zu B): not sent: %s\n", text.size(),
                   datagram_failure(connection, sent.error()).c_str());
      failed = true;
    }
  }

  Bytes pending;
  std::array<std::uint8_t, 65536> chunk;
  bool overlong = false;
  run_until(
      io,
      [&] {
        if (control) {
          while (std::size_t n = connection.read(*control, chunk)) {
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
          }
          for (const Bytes& frame : take_frames(pending)) {
            std::printf("frame (%zu B): %s\n", frame.size(), printable(frame).c_str());
          }
          overlong = pending.size() > kMostFrameBytes;
        }
        while (auto datagram = connection.receive_datagram()) {
          std::printf("datagram (%zu B): %s\n", datagram->size(), printable(*datagram).c_str());
        }
        while (auto uni = connection.accept_uni_stream()) {
          std::printf("stream %lld opened by the PC\n", static_cast<long long>(*uni));
        }
        return overlong || connection.state() != ConnectionState::Established;
      },
      asked.wait);
  if (overlong) {
    std::fprintf(stderr, "the PC sent a frame over %zu bytes; the phone stops reading\n", kMostFrameBytes);
    failed = true;
  }
  // The frames are the PC's once it acknowledged them; a short --wait has not seen that yet.
  const auto unacknowledged = [&] { return control && connection.unacknowledged(*control) > 0; };
  run_until(
      io, [&] { return !unacknowledged() || connection.state() != ConnectionState::Established; },
      kFramesPatience);
  if (connection.state() == ConnectionState::Established) {
    if (unacknowledged()) {
      std::fprintf(stderr, "--frame: the PC did not acknowledge the frames in %lld s\n",
                   static_cast<long long>(kFramesPatience.count()));
      failed = true;
    }
    connection.close(0, "bye");
    run_until(io, [&] { return connection.state() == ConnectionState::Closed; },
                          std::chrono::milliseconds(1000));
  } else {
    const auto& close = connection.close_info();
    std::fprintf(stderr, "the PC closed: code %llu \"%s\"\n", static_cast<unsigned long long>(close.code),
                 close.reason.c_str());
    failed = true;
  }
  return failed ? kFailed : kDone;
}

}  // namespace vexa_phone::cli
