/*
 * Implements the updater's HTTP GET and its address checks on libcurl. check_address and
 * address_file_name parse addresses with curl's URL API. The first accepts only HTTPS, or plain
 * HTTP to a loopback literal. The second decodes the last path segment and rejects names that
 * could escape a directory. http_get sets up an easy handle whose header and body callbacks share
 * one Transfer record that records why a request was cut. perform drives the handle through a
 * multi handle so that a stop can wake the wait at once, and http_get turns the cut reason or
 * curl's result into a status or an error.
 */
#include "updater/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <stop_token>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vexaro::updater {
namespace {

// Deleters that let unique_ptr release each kind of curl resource.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;
constexpr int kPollMilliseconds = 1000;

bool curl_ready() {
  // The function-local static runs curl_global_init once, even with concurrent callers; a failed
  // init is remembered and never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Brackets are stripped from an IPv6 literal, so "[::1]" is tested as "::1". A name such as
// "localhost" parses as neither kind of address and gives false.
bool is_loopback_literal(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  // The text that curl allocated is freed by CurlText once it has been copied.
  const CurlText owned(text);
  return std::string(owned.get());
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// What the callbacks of one request work with.
struct Transfer {
  CURL* handle;
  HttpBody* body;
  std::uint64_t limit;
  // Always at most `limit`, so that `limit - received` in on_body cannot underflow.
  std::uint64_t received = 0;
  // Why the request was ended early; the status of an answer whose body was not read.
  enum class Cut { None, ErrorStatus, OverLimit, BodyFailed } cut = Cut::None;
  long status = 0;
  std::string body_error;
};

long response_status(CURL* handle) {
  // Stays 0 when no response has been received yet.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// At the end of the headers of each answer: an error status ends the request before its body,
// and so does a body announced over the limit. Interim answers and redirects go on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  // curl calls this once per header line; only the blank line that ends a header block is acted
  // on.
  if (line != "\r\n" && line != "\n") return length;
  const long status = response_status(transfer->handle);
  // Interim answers (1xx) and redirects (3xx) let their headers through; the next answer's headers
  // arrive later.
  if (status < 200 || (status >= 300 && status <= 399)) return length;
  if (!success_status(status)) {
    transfer->cut = Transfer::Cut::ErrorStatus;
    transfer->status = status;
    // Returning fewer bytes than were given makes curl abort the transfer. For example, a 404
    // records ErrorStatus with 404 and stops before the body.
    return 0;
  }
  curl_off_t announced = -1;
  // Stays -1 when no length was announced; such a body is measured in on_body instead.
  curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // With a limit of 1000, a Content-Length of 1500 ends the request here.
  if (announced > 0 && static_cast<std::uint64_t>(announced) > transfer->limit) {
    transfer->cut = Transfer::Cut::OverLimit;
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A redirect that is not followed brings its body here.
  if (const long status = response_status(transfer->handle); !success_status(status)) {
    transfer->cut = Transfer::Cut::ErrorStatus;
    transfer->status = status;
    return 0;
  }
  // With a limit of 100 and 90 received, a 20-byte piece exceeds the 10 that remain and cuts the
  // request.
  if (length > transfer->limit - transfer->received) {
    transfer->cut = Transfer::Cut::OverLimit;
    return 0;
  }
  transfer->received += length;
  auto appended = transfer->body->append({reinterpret_cast<const std::uint8_t*>(data), length});
  if (!appended) {
    transfer->cut = Transfer::Cut::BodyFailed;
    // The sink's error text is kept so that http_get can return it unchanged.
    transfer->body_error = std::move(appended.error());
    return 0;
  }
  return length;
}

// Runs the transfer to its end; none when `stop` came first. A stop wakes the wait at once.
std::optional<CURLcode> perform(CURL* handle, const std::stop_token& stop) {
  // A fresh multi handle per request; a failure to create it counts as a finished transfer with
  // CURLE_FAILED_INIT, not as a stop.
  const CurlMultiHandle multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  {
    // The callback lives only inside this block, so it is removed before the handle is detached
    // and the multi handle is cleaned up.
    const std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    int running = 1;
    // When a stop ends the loop, `result` stays empty, which means the request was stopped.
    while (!stop.stop_requested()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // The fallback result when no DONE message is found.
        result = CURLE_FAILED_INIT;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // libcurl's own timeouts shorten the wait.
      if (curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Detaches the easy handle so that its owner can clean it up after the multi handle.
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

}  // namespace

vexa::Status check_address(std::string_view url) {
  if (!curl_ready()) return vexa::fail("the HTTP client could not start");
  const CurlUrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return vexa::fail("invalid update address: {}", url);
  // A missing scheme is an empty optional, which matches neither comparison below.
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (scheme == "https") return {};
  // The loopback test applies only to the host part; any other scheme or host fails.
  if (scheme == "http" && host && is_loopback_literal(*host)) return {};
  return vexa::fail("the update address must use HTTPS: {}", url);
}

std::optional<std::string> address_file_name(std::string_view url) {
  if (!curl_ready()) return std::nullopt;
  const CurlUrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // As the address has it, still encoded.
  const auto path = url_part(parsed.get(), CURLUPART_PATH);
  if (!path) return std::nullopt;
  // When rfind finds no slash, npos + 1 is 0 and the whole path is taken. A path that ends in "/"
  // gives an empty segment, which is rejected. For example, "/dl/app%20v2.sh" decodes to "app
  // v2.sh".
  const std::string_view segment = std::string_view(*path).substr(path->rfind('/') + 1);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (size_t at = 0; at < segment.size(); ++at) {
    char c = segment[at];
    if (c == '%') {
      // Two characters must follow '%': in "a%2" the '%' is at index 1 and 1 + 2 >= 3, so no name
      // is given.
      if (at + 2 >= segment.size()) return std::nullopt;
      const int high = hex(segment[at + 1]);
      const int low = hex(segment[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      at += 2;
    }
    const auto byte = static_cast<unsigned char>(c);
    // The check is made after decoding, so "%2F" is rejected just as "/" is.
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    name += c;
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

vexa::Result<long> http_get(std::string_view url, std::string_view accept, const HttpLimits& limits,
                            HttpBody& body, std::stop_token stop) {
  if (auto allowed = check_address(url); !allowed) return std::unexpected(allowed.error());
  const CurlHandle curl(curl_easy_init());
  if (!curl) return vexa::fail("the HTTP client could not start");
  const std::string address(url);
  const CurlList headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  CURL* const handle = curl.get();
  // Handle, sink and limit; the counters and the cut reason start from their defaults.
  Transfer transfer{handle, &body, limits.max_body};
  // Must outlive the transfer, because curl writes its failure detail here.
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  // check_address has accepted the scheme; a redirect may only lead to HTTPS.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // libcurl treats 0 as no timeout, so a zero `max_time` puts no bound on the whole transfer.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.max_time.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A transfer averaging under 1 byte a second for kStallSeconds is aborted.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Keeps curl from using signals for its timeouts, which is required when it runs on threads
  // other than the main one.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const auto done = perform(handle, stop);
  if (!done) return vexa::fail("the request to {} was stopped", url);
  // The cut reason is checked before curl's code, because any cut makes curl report a write error.
  // An error status becomes the result's value: a 404 gives 404, not a failure.
  switch (transfer.cut) {
    case Transfer::Cut::ErrorStatus:
      return transfer.status;
    case Transfer::Cut::OverLimit:
      return vexa::fail("the answer from {} is over the limit of {} bytes", url, limits.max_body);
    case Transfer::Cut::BodyFailed:
      return vexa::fail_text(std::move(transfer.body_error));
    case Transfer::Cut::None:
      break;
  }
  if (*done != CURLE_OK)
    return vexa::fail("the request to {} failed: {}", url,
                      detail[0] != '\0' ? detail : curl_easy_strerror(*done));
  return response_status(handle);
}

}  // namespace vexaro::updater
