/*
 * Fetches update documents and installers through libcurl, behind one rule on which addresses may
 * be fetched. check_address parses the URL with curl's URL API and accepts HTTPS, or plain HTTP to
 * a loopback literal. http_get runs that check first. It then sets up one easy handle that
 * collects the whole body, limits redirects, aborts on stalls and polls the stop token through the
 * progress callback. The deleters tie each curl allocation to a unique_ptr, so every early return
 * frees it.
 */
#include "updater_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vexaro::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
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
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

bool curl_ready() {
  // The function-local static runs curl_global_init only on the first call; a failed init is
  // remembered, and every later call reports false without retrying.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Takes a copy so the brackets of an IPv6 host such as "[::1]" can be stripped before parsing;
// only numeric literals parse, so a name such as "localhost" gives false.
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
  const CurlText owned(text);
  return std::string(owned.get());
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::vector<std::uint8_t>*>(user);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return from the progress callback makes curl abort the transfer, so a stop request
  // ends it at the next progress call.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

vexa::Status check_address(std::string_view url) {
  if (!curl_ready()) return vexa::fail("the HTTP client could not start");
  const CurlUrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return vexa::fail("invalid update address: {}", url);
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  // A missing scheme gives nullopt, which equals neither string and falls through to the failure.
  if (scheme == "https") return {};
  if (scheme == "http" && host && is_loopback_literal(*host)) return {};
  return vexa::fail("the update address must use HTTPS: {}", url);
}

vexa::Result<HttpResponse> http_get(std::string_view url, std::string_view accept,
                                    std::stop_token stop) {
  if (auto allowed = check_address(url); !allowed) return std::unexpected(allowed.error());
  const CurlHandle curl(curl_easy_init());
  if (!curl) return vexa::fail("the HTTP client could not start");
  const std::string address(url);
  const CurlList headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  HttpResponse response;
  // curl writes a readable reason here on failure; it is zero-filled so that an empty buffer means
  // nothing was written and curl_easy_strerror supplies the text instead.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* const handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  // check_address has accepted the scheme; a redirect may only lead to HTTPS.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  // Progress callbacks are off by default; turning them on is what lets stop_requested run during
  // the transfer.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stop_requested);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next line, a speed under 1 byte per second lasting 60 seconds aborts the
  // transfer, so a connection that delivers nothing for a minute is dropped.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const CURLcode done = curl_easy_perform(handle);
  if (done != CURLE_OK)
    return vexa::fail("the request to {} failed: {}", url,
                      detail[0] != '\0' ? detail : curl_easy_strerror(done));
  // The status is read only after a completed transfer; a 404 or 500 still comes back as success
  // with its body, and callers judge the status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vexaro::updater
