// The two start-up stages the command line dispatches to: the serve
// preparation and the installed-runtime preflight. Each returns its result
// or the failure to report; only the process entry writes the report line and
// chooses the exit status.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/outcome.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"

namespace vk {

/// Why start-up stopped: the text of the one-line report. The status is 1.
struct StartupFailure {
  std::string report;
};

/// A server ready to serve, and where the manifest says an HTTP gateway listens.
struct PreparedServer {
  std::unique_ptr<ToolServer> server;
  std::optional<std::string> gateway_host;  ///< public_gateway.bind as a URL host
};

/// Loads the runtime manifest `manifest_pointer` names, applies the readiness
/// gate, checks the operator's `backend` choices, exports the service-layer
/// environment and builds the server, its backend with the serving
/// transport's `defaults`.
[[nodiscard]] std::expected<PreparedServer, StartupFailure> prepare_server(
    std::optional<std::string_view> manifest_pointer,
    const semantic_authority::fuseki_backend::BackendVariables& backend,
    const semantic_authority::fuseki_backend::BackendDefaults& defaults = {});

/// Checks the installed production runtime `manifest_pointer` names; its
/// composition and identity as one JSON line (with the line feed).
[[nodiscard]] std::expected<std::string, StartupFailure> installed_runtime_report(
    std::optional<std::string_view> manifest_pointer);

/// `text` as one report line: every control character escaped, so that no
/// message can split it, and a line feed at the end.
[[nodiscard]] std::string report_line(std::string_view text);

}  // namespace vk
