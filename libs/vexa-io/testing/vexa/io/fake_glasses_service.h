#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

// A stand-in for the glasses' control service, listening on 127.0.0.1 at a port of the system's
// choosing. Each connection carries one request; the answer is scripted by message id.
namespace vexa::io::testing {

struct Request {
  std::uint16_t message_id = 0;
  std::uint32_t word = 0;
  std::vector<std::uint8_t> payload;
  // The frame as it came: header, word and payload.
  std::vector<std::uint8_t> frame;
};

// A well-formed reply carrying `payload`, with the request's id and word.
struct Answer {
  std::vector<std::uint8_t> payload;
};
// These bytes as they are, then the connection closes.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
// Keeps the connection open without answering until the service stops.
struct Silence {};
// Closes the connection without answering.
struct Hangup {};
using Behaviour = std::variant<Answer, RawBytes, Silence, Hangup>;

// Thread: any (internally locked).
class FakeGlassesService {
 public:
  FakeGlassesService();
  ~FakeGlassesService();
  FakeGlassesService(const FakeGlassesService&) = delete;
  FakeGlassesService& operator=(const FakeGlassesService&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Ids without a script are answered with Hangup.
  void script(std::uint16_t message_id, Behaviour behaviour);
  // Closes the connections kept silent so far: their clients see the connection end.
  void release_silent();
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] int connections() const;
  // Waits until `count` requests have come; false when `limit` passes first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint16_t, Behaviour> script_;
  std::vector<Request> requests_;
  std::vector<int> held_;
  int connections_ = 0;
  std::thread thread_;
};

// The scripted replies of a pair of glasses whose controls are all known; the table they give is
// brightness {5, 0, 8}, colorTemperature {1, 0, 2}, screenDistance {1.2, 0.5, 1.2},
// screenSize {1, 0.5, 2}, frameRateBoost {1, 0, 1}.
void script_known_glasses(FakeGlassesService& service);

// Reply payloads: a level count or value, and a list of 32-bit floats.
[[nodiscard]] std::vector<std::uint8_t> level_payload(std::uint8_t value);
[[nodiscard]] std::vector<std::uint8_t> float_payload(std::initializer_list<float> values);

}  // namespace vexa::io::testing
