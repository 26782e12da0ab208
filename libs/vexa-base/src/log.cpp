#include "vexa/base/log.h"

#include <algorithm>
#include <atomic>

namespace vexa::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::atomic<Sink*> g_sink{nullptr};

}  // namespace

void install(Sink* sink, Level level) {
  g_sink.store(sink);
  g_level.store(sink ? static_cast<int>(level) : static_cast<int>(Level::Off));
}

bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message) {
  if (Sink* sink = g_sink.load()) sink->write({level, std::string(target), std::move(message)});
}

CaptureSink::CaptureSink(Level level) { install(this, level); }

CaptureSink::~CaptureSink() {
  if (g_sink.load() == this) install(nullptr, Level::Off);
}

void CaptureSink::write(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.target == target && r.message == message;
  });
}

}  // namespace vexa::log
