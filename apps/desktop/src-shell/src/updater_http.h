#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"

// The updater's HTTP client, on libcurl.
namespace vexaro::updater {

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// An address the updater may fetch from: HTTPS, or plain HTTP to a loopback address literal
// (127.0.0.0/8, [::1]); a name never counts as loopback.
[[nodiscard]] vexa::Status check_address(std::string_view url);

// GET of `url` (which check_address accepts) with the header Accept `accept`; the body is read
// whole, whatever the status. Redirects are followed to HTTPS addresses only. Gives up when the
// connection takes over 30 s or no byte arrives for 60 s, and at once when `stop` is requested.
// Thread: any.
[[nodiscard]] vexa::Result<HttpResponse> http_get(std::string_view url, std::string_view accept,
                                                  std::stop_token stop);

}  // namespace vexaro::updater
