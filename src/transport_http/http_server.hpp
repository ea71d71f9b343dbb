// MCP over HTTP: one POST endpoint served by a pool of workers over the one
// request path, with nothing process-wide in a request.
#pragma once

#include <expected>

#include "transport_http/settings.hpp"
#include "transport_stdio/dispatch.hpp"
#include "transport_stdio/error.hpp"

namespace vk::http {

/// Listens as `settings` say, writes "listening on http://{host}:{port}/mcp"
/// on standard error, and serves `server` until SIGTERM or SIGINT; then stops
/// accepting, gives running requests the shutdown grace, cancels the rest and
/// returns. Blocks SIGTERM and SIGINT in the calling thread (and so in every
/// thread it starts). With `log_requests`, each request served gets a line
/// on standard error as the stdio request log writes it, with its status.
/// Fails only when it cannot listen.
[[nodiscard]] std::expected<void, ServerError> serve_http(const ToolServer& server, const HttpSettings& settings,
                                                          bool log_requests);

}  // namespace vk::http
