#include "app/crash_reporter.h"

#include <algorithm>
#include <utility>

namespace vexaro::crash {
namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  // Empty text fails, so an empty key, host or project id rejects the whole DSN.
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const size_t at = text.find('@');
  const size_t slash = text.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at)
    return std::nullopt;
  Dsn dsn{std::string(text.substr(0, at)), std::string(text.substr(at + 1, slash - at - 1)),
          std::string(text.substr(slash + 1))};
  const bool key_ok = dsn.public_key.size() == 32 &&
                      all_of(dsn.public_key, [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  const bool host_ok = all_of(dsn.host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  const bool id_ok = all_of(dsn.project_id, [](char c) { return c >= '0' && c <= '9'; });
  if (!key_ok || !host_ok || !id_ok) return std::nullopt;
  return dsn;
}

Reporter::Reporter(std::optional<Dsn> dsn, std::string release)
    : dsn_(std::move(dsn)), release_(std::move(release)) {}

std::shared_ptr<Reporter> Reporter::start(std::string_view dsn, std::string_view release) {
  // Built with new because the constructor is private.
  return std::shared_ptr<Reporter>(new Reporter(parse_dsn(dsn), std::string(release)));
}

Reporter::~Reporter() { vexa::uninstall_fatal_reports(this); }

void Reporter::report_fatal_stops() {
  vexa::install_fatal_reports(this);
  vexa::stop_fatally_on_terminate();
}

void Reporter::fatal_stop(std::string_view text) noexcept { error_message(text); }

void Reporter::error_message(std::string_view text) {
  if (!enabled()) return;
  std::lock_guard lock(mutex_);
  // At 16 held messages the oldest is dropped first, so the queue never exceeds kKeptMessages.
  // Each message is cut to its first 8192 bytes.
  if (pending_.size() == kKeptMessages) pending_.pop_front();
  pending_.emplace_back(text.substr(0, kMessageBytes));
}

std::vector<std::string> Reporter::pending() const {
  std::lock_guard lock(mutex_);
  return {pending_.begin(), pending_.end()};
}

}  // namespace vexaro::crash
