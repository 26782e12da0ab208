#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "vexa/base/result.h"

// The updater's HTTP client, on libcurl.
namespace vexaro::updater {

// What one request may take in: the body's size and the whole transfer's time.
struct HttpLimits {
  std::uint64_t max_body = 0;            // bytes
  std::chrono::milliseconds max_time{0};  // from the start of the connection to the last byte
};

// Where the body of a successful answer goes, piece by piece, in order.
// Thread: the thread that runs http_get.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // A failure ends the request with its text.
  virtual vexa::Status append(std::span<const std::uint8_t> bytes) = 0;
};

// A body held as text. Thread: thread-compatible.
class TextBody final : public HttpBody {
 public:
  vexa::Status append(std::span<const std::uint8_t> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string text;
};

// An address the updater may fetch from: HTTPS, or plain HTTP to a loopback address literal
// (127.0.0.0/8, [::1]); a name never counts as loopback.
[[nodiscard]] vexa::Status check_address(std::string_view url);

// The name of the file an address leads to: the last segment of its path (the query and fragment
// are not part of it), percent-decoded. None when that segment is empty, "." or "..", holds an
// escape that is not "%" and two hexadecimal digits, or decodes to a path separator ("/", "\\")
// or a control character: no file is named that.
[[nodiscard]] std::optional<std::string> address_file_name(std::string_view url);

// GET of `url` (which check_address accepts) with the header Accept `accept`; gives the answer's
// status. Only the body of a status from 200 to 299 is read, into `body`; of any other status
// nothing past the headers is read. A body over `limits.max_body` fails the request, as soon as
// its Content-Length announces it or, without one, once that many bytes have come. The request
// fails once `limits.max_time` has passed, when the connection takes over 30 s or no byte
// arrives for 60 s, and when `stop` is requested. Redirects are followed to HTTPS addresses only.
// Thread: any.
[[nodiscard]] vexa::Result<long> http_get(std::string_view url, std::string_view accept,
                                          const HttpLimits& limits, HttpBody& body,
                                          std::stop_token stop);

}  // namespace vexaro::updater
