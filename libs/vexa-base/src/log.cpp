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

void uninstall(const Sink* sink) {
  Sink* installed = g_sink.load();
  if (installed == sink && g_sink.compare_exchange_strong(installed, nullptr))
    g_level.store(static_cast<int>(Level::Off));
}

bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message) {
  if (Sink* sink = g_sink.load()) sink->write({level, std::string(target), std::move(message)});
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += text[i];
    }
  }
  return out;
}

CaptureSink::CaptureSink(Level level) { install(this, level); }

CaptureSink::~CaptureSink() { uninstall(this); }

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
