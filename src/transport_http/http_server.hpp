// MCP over HTTP: one POST endpoint served by a pool of workers over the one
// request path, with nothing process-wide in a request.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "common/log_lines.hpp"
#include "transport_http/settings.hpp"
#include "mcp/dispatch.hpp"
#include "error/error.hpp"

namespace vk::http {

/// How the server is stopped, tells where it listens and where its log lines go.
struct HttpControl {
  /// A descriptor that turns readable when the server should stop (from
  /// start-up, one that SIGTERM and SIGINT make readable); the server only
  /// waits for it.
  int stop_fd = -1;
  /// Told the port once listening; when empty, the line
  /// "listening on http://{host}:{port}/mcp" goes to `log_lines`.
  std::function<void(unsigned port)> on_listening;
  /// Where the request log, the listing's omissions and the listening line
  /// go (from start-up: standard error's); none: they are not written.
  LogLines* log_lines = nullptr;
};

/// Listens as `settings` say and serves `server` until `control` says stop;
/// then stops accepting, gives running requests the shutdown grace, cancels
/// the rest and returns. With `log_containment`, each request gets a line in
/// the control's log lines as the stdio request log writes it, with its
/// status and the containment of service runs it names ("namespace" or
/// "tracked"). Fails only when it cannot listen.
[[nodiscard]] std::expected<void, ServerError> serve_http(const ToolServer& server, const HttpSettings& settings,
                                                          std::optional<std::string_view> log_containment,
                                                          const HttpControl& control);

}  // namespace vk::http
