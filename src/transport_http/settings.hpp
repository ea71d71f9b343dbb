// How the operator chose to serve: over standard input and output, or over
// HTTP with the limits, peers and tokens the HTTP variables name. Everything
// here is read once at start-up and shared, read-only, by every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "transport_http/bearer_check.hpp"

namespace vk::http {

inline constexpr std::string_view kTransportVariable = "VELLUMARK_TRANSPORT";
/// The bound on each output stream of one service run when serving over HTTP
/// and VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES is unset: 16 MiB.
inline constexpr std::uint64_t kExecutorMaxOutputDefault = std::uint64_t{16} << 20;

enum class Transport { Stdio, Http };

/// The transport `value` (VELLUMARK_TRANSPORT's text, nothing when unset)
/// names: unset, empty or "stdio" is Stdio, "http" is Http; anything else is
/// STDIO_GATEWAY_INELIGIBLE.
[[nodiscard]] std::expected<Transport, ServerError> transport_from_text(std::optional<std::string_view> value);

inline constexpr std::string_view kPortVariable = "VELLUMARK_HTTP_PORT";
inline constexpr std::string_view kWorkersVariable = "VELLUMARK_HTTP_WORKERS";
inline constexpr std::string_view kQueueVariable = "VELLUMARK_HTTP_QUEUE";
inline constexpr std::string_view kMaxBodyBytesVariable = "VELLUMARK_HTTP_MAX_BODY_BYTES";
inline constexpr std::string_view kMaxConnectionsVariable = "VELLUMARK_HTTP_MAX_CONNECTIONS";
inline constexpr std::string_view kMaxConnectionsPerAddressVariable = "VELLUMARK_HTTP_MAX_CONNECTIONS_PER_ADDRESS";
inline constexpr std::string_view kMaxBufferedBytesVariable = "VELLUMARK_HTTP_MAX_BUFFERED_BYTES";
inline constexpr std::string_view kIdleSecondsVariable = "VELLUMARK_HTTP_IDLE_SECONDS";
inline constexpr std::string_view kHeaderSecondsVariable = "VELLUMARK_HTTP_HEADER_SECONDS";
inline constexpr std::string_view kShutdownSecondsVariable = "VELLUMARK_HTTP_SHUTDOWN_SECONDS";
inline constexpr std::string_view kAllowedOriginsVariable = "VELLUMARK_HTTP_ALLOWED_ORIGINS";
inline constexpr std::string_view kAllowedHostsVariable = "VELLUMARK_HTTP_ALLOWED_HOSTS";
/// Names the file of bearer tokens; start-up keeps it from every service run.
inline constexpr std::string_view kTokenFileVariable = "VELLUMARK_HTTP_TOKEN_FILE";
inline constexpr std::string_view kMetricsVariable = "VELLUMARK_HTTP_METRICS";

/// The texts of the VELLUMARK_HTTP_* variables, as start-up read them;
/// nothing where a variable is unset.
struct HttpVariables {
  std::optional<std::string> port;
  std::optional<std::string> workers;
  std::optional<std::string> queue;
  std::optional<std::string> max_body_bytes;
  std::optional<std::string> max_connections;
  std::optional<std::string> max_connections_per_address;
  std::optional<std::string> max_buffered_bytes;
  std::optional<std::string> idle_seconds;
  std::optional<std::string> header_seconds;
  std::optional<std::string> shutdown_seconds;
  std::optional<std::string> allowed_origins;
  std::optional<std::string> allowed_hosts;
  std::optional<std::string> token_file;
  std::optional<std::string> metrics;
};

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
  /// Tokens of an authorization server, checked beside the static ones;
  /// none: only the static tokens (start-up sets it, no variable here does).
  std::optional<BearerAuthorization> bearer;
};

/// The settings for serving on `host` (the manifest's public gateway bind as
/// a URL host, or empty when it names none) from the VELLUMARK_HTTP_*
/// variables' `texts`, each checked in turn; the first refusal is
/// STDIO_GATEWAY_INELIGIBLE naming its variable. With `socket_passed` the
/// port variable goes unread. The token file is read here.
[[nodiscard]] std::expected<HttpSettings, ServerError> http_settings_from_variables(std::string_view host,
                                                                                    const HttpVariables& texts,
                                                                                    bool socket_passed = false);

}  // namespace vk::http
