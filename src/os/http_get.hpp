// One small GET whose whole body is wanted: a document an authorization
// server publishes (its metadata, its keys). Within a time and a size bound,
// certificates verified, never through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace vk::os {

/// One GET: where to and within which bounds.
struct HttpGetRequest {
  std::string url;
  std::string accept = "application/json";  ///< the Accept header's value
  std::chrono::milliseconds timeout{5000};  ///< from connect to the last byte
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

/// The answer: its status and its whole body.
struct HttpGetResponse {
  long status = 0;
  std::string body;
};

/// Fetches `request.url`; the client's description of why not (a bound
/// reached, a refused connection, a certificate not trusted) when no answer
/// arrived whole. Redirects are not followed. Safe to call from several
/// threads at once.
[[nodiscard]] std::expected<HttpGetResponse, std::string> http_get(const HttpGetRequest& request);

}  // namespace vk::os
