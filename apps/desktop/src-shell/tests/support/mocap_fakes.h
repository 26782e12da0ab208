#pragma once

// Stand-ins around a motion-capture session: the host's link kept in memory, a clock whose
// sleeps wait for the test, and a recording of "vexa://mocap".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mocap/session.h"
#include "tarnu/mocap.h"
#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"

namespace vexaro::mocap::testing {

// Only guards a hang.
inline constexpr std::chrono::seconds kPatience{20};

// The host's side of a link, kept in memory. Thread: any (internally locked).
class FakeLink final : public MocapLink {
 public:
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !from_phone_.empty() || ended_; });
    if (from_phone_.empty()) return std::nullopt;
    auto bytes = std::move(from_phone_.front());
    from_phone_.pop_front();
    return bytes;
  }
  bool send(Item item) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      sent_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }
  void close_sending() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  // The phone's side.
  void phone_says(const tarnu::mocap::MocapMessage& message) {
    phone_sends(tarnu::mocap::encode_mocap_message(message));
  }
  void phone_sends(std::vector<std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      from_phone_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }
  // The phone's connection ended: the host lets go of the link.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // Waits until `count` items went to the phone; all of them, decoded.
  std::vector<tarnu::mocap::MocapMessage> wait_sent(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return sent_.size() >= count; });
    return decoded_locked();
  }
  std::vector<tarnu::mocap::MocapMessage> sent() {
    std::lock_guard lock(mutex_);
    return decoded_locked();
  }
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until the phone's messages were all taken.
  bool wait_taken() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return from_phone_.empty(); });
  }

 private:
  std::vector<tarnu::mocap::MocapMessage> decoded_locked() {
    std::vector<tarnu::mocap::MocapMessage> out;
    for (const auto& item : sent_) {
      auto decoded = tarnu::mocap::decode_mocap_message(item.bytes);
      if (auto* message = std::get_if<tarnu::mocap::MocapMessage>(&decoded))
        out.push_back(*message);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> from_phone_;
  std::vector<Item> sent_;
  bool ended_ = false;
  bool closed_ = false;
};

// Virtual time whose sleeps wait until the test lets one go, or until their stop is requested.
// Thread: any (internally locked).
class StepClock final : public vexa::Clock {
 public:
  vexa::Instant now() const override { return base_.now(); }
  vexa::WallTime wall_now() const override { return base_.wall_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    (void)sleep_for(duration, std::stop_token{});
  }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return grants_ > 0; })) return false;
    --grants_;
    base_.advance(duration);
    return true;
  }
  void advance(std::chrono::nanoseconds duration) { base_.advance(duration); }
  // Waits until `count` sleeps have begun in all.
  bool wait_sleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return started_ >= count; });
  }
  void grant(int sleeps) {
    {
      std::lock_guard lock(mutex_);
      grants_ += sleeps;
    }
    changed_.notify_all();
  }

 private:
  vexa::ManualClock base_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int started_ = 0;
  int grants_ = 0;
};

// "vexa://mocap" as sent. Thread: any (internally locked).
class Emitted {
 public:
  std::function<void(std::string)> sink() {
    return [this](std::string payload) {
      {
        std::lock_guard lock(mutex_);
        payloads_.push_back(std::move(payload));
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return payloads_.size() >= count; });
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

class TestCamera final : public CameraSource {};


}  // namespace vexaro::mocap::testing

namespace vexaro::mocap::testing {

// A context over a temporary "mocap.json", a step clock and a recording of the page's events.
struct ContextFixture {
  State state;
  StepClock clock;
  Emitted emitted;
  vexa::testing::TempDir dir{"vexaro-mocap"};
  MocapFile file{dir.path() / "mocap.json"};
  MocapContext context{state, clock, clock.now(), emitted.sink(), file};

  std::shared_ptr<MocapSession> session(std::string phone, std::shared_ptr<FakeLink> link) {
    return std::make_shared<MocapSession>(std::move(phone), std::move(link), clock.now());
  }
};

}  // namespace vexaro::mocap::testing
