// How the operator chose to serve: over standard input and output, or over
// HTTP with the limits, peers and tokens the HTTP variables name. Everything
// here is read once at start-up and shared, read-only, by every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vk::http {

inline constexpr std::string_view kTransportVariable = "VELLUMARK_TRANSPORT";
/// The bound on each output stream of one service run when serving over HTTP
/// and VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES is unset: 16 MiB.
inline constexpr std::uint64_t kExecutorMaxOutputDefault = std::uint64_t{16} << 20;

enum class Transport { Stdio, Http };

/// The transport VELLUMARK_TRANSPORT names: unset, empty or "stdio" is
/// Stdio, "http" is Http; anything else is STDIO_GATEWAY_INELIGIBLE.
[[nodiscard]] std::expected<Transport, ServerError> transport_from_text(const char* value);
[[nodiscard]] std::expected<Transport, ServerError> transport_from_environment();

/// Everything the HTTP server is told by the operator.
struct HttpSettings {
  /// The listening address as a URL host: "127.0.0.1" or "[::1]".
  std::string host;
  unsigned port = 0;                      ///< 0: any free port
  /// A listening socket to serve on instead of binding one (passed by the
  /// service manager); -1: bind `host` and `port`.
  int listen_descriptor = -1;
  std::size_t workers = 1;                ///< requests served at once
  std::size_t queue = 64;                 ///< requests that may wait for a worker
  std::size_t max_body_bytes = 4 << 20;   ///< a request body's bound
  std::size_t max_connections = 256;      ///< open connections at once
  std::size_t max_connections_per_address = 0;  ///< open connections from one address; 0: no bound
  std::size_t max_buffered_bytes = 64 << 20;    ///< request bytes held for unfinished bodies, all connections
  std::chrono::seconds header{10};        ///< a request head's bound, however it trickles
  std::chrono::seconds idle{30};          ///< reading a request; an idle connection
  std::chrono::seconds shutdown{10};      ///< running requests' grace on SIGTERM/SIGINT
  std::vector<std::string> allowed_origins;  ///< beyond loopback, exact, lower case
  std::vector<std::string> allowed_hosts;    ///< beyond the bind address and localhost, lower case
  std::vector<std::string> tokens;           ///< bearer tokens; none: no token needed
  bool metrics = false;                      ///< GET /metrics answers with the counts
};

/// The settings for serving on `host` (the manifest's public gateway bind as
/// a URL host, or empty when it names none) from the VELLUMARK_HTTP_*
/// variables. Each refusal is STDIO_GATEWAY_INELIGIBLE naming the variable.
[[nodiscard]] std::expected<HttpSettings, ServerError> http_settings_from_environment(std::string_view host,
                                                                                      bool socket_passed = false);

}  // namespace vk::http
