// MCP over HTTP: one POST endpoint served by a pool of workers over the one
// request path, with nothing process-wide in a request.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "transport_http/settings.hpp"
#include "mcp/dispatch.hpp"
#include "error/error.hpp"

namespace vk::http {

/// How the server is stopped and tells where it listens.
struct HttpControl {
  /// A descriptor that turns readable when the server should stop; -1 to stop
  /// on SIGTERM or SIGINT, which are then blocked in the calling thread (and
  /// so in every thread the server starts) and taken from a descriptor.
  int stop_fd = -1;
  /// Told the port once listening; when empty, the line
  /// "listening on http://{host}:{port}/mcp" goes to standard error.
  std::function<void(unsigned port)> on_listening;
};

/// Listens as `settings` say and serves `server` until told to stop; then
/// stops accepting, gives running requests the shutdown grace, cancels the
/// rest and returns. With `log_containment`, each request gets a line on
/// standard error as the stdio request log writes it, with its status and
/// the containment of service runs it names ("namespace" or "tracked").
/// Fails only when it cannot listen.
[[nodiscard]] std::expected<void, ServerError> serve_http(const ToolServer& server, const HttpSettings& settings,
                                                          std::optional<std::string_view> log_containment,
                                                          const HttpControl& control = {});

}  // namespace vk::http
