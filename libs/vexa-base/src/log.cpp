/*
 * Keeps one process-wide sink and level in atomics. install sets both, uninstall clears them only
 * for the sink still installed, enabled answers cheaply whether a level passes, and write hands a
 * record to whichever sink is installed. escape_controls keeps text on one log line, and
 * CaptureSink stores records in memory for inspection.
 */
#include "vexa/base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "vexa/base/utf8.h"

namespace vexa::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::atomic<Sink*> g_sink{nullptr};

}  // namespace

void install(Sink* sink, Level level) {
  g_sink.store(sink);
  // With no sink the level is forced to Off, so enabled rejects everything.
  g_level.store(sink ? static_cast<int>(level) : static_cast<int>(Level::Off));
}

void uninstall(const Sink* sink) {
  Sink* installed = g_sink.load();
  // The compare-exchange leaves in place a sink that was installed meanwhile.
  if (installed == sink && g_sink.compare_exchange_strong(installed, nullptr))
    g_level.store(static_cast<int>(Level::Off));
}

bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message) {
  // No level check here; filtering rests on enabled.
  if (Sink* sink = g_sink.load()) sink->write({level, std::string(target), std::move(message)});
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8::character_length(text, at);
    // A byte for which character_length gives 0 becomes a hex escape, e.g. 0xff as \xff, and the
    // walk moves on by one byte.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    at += length;
    const char32_t c = utf8::code_point(character);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (utf8::breaks_or_reorders_text(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += character;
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
