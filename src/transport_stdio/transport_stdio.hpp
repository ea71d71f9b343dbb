// The JSON-lines request loop over standard input and output, and the
// JSON-RPC method dispatch.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "identity/identity.hpp"
#include "semantic_authority/model.hpp"
#include "transport_stdio/error.hpp"
#include "transport_stdio/model.hpp"

namespace vk {

class RequestLog;

/// The tool surface the loop serves; implemented by ServiceMcpServer.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  /// The tools in listing order, or the error to answer with.
  [[nodiscard]] virtual std::expected<std::vector<McpTool>, ServerError> list_tools() const = 0;
  /// Runs one tool; `arguments` may be any JSON value.
  [[nodiscard]] virtual std::expected<semantic_authority::ToolResult, ServerError> call_tool(
      const std::string& name, Json arguments) const = 0;
  /// The identity of the runtime being served.
  [[nodiscard]] virtual const RuntimeIdentity& identity() const = 0;
};

/// Turns one parsed request into its response object; never fails.
[[nodiscard]] Json handle_request(const ToolServer& server, const Json& request);

/// Reads requests from `input` (file descriptor), one per line, and writes one
/// response line per request to `output` (file descriptor) until end of input
/// (returns nothing) or a transport failure (returns it). With a `log`, each
/// answered request also gets its line there.
[[nodiscard]] std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output,
                                                                RequestLog* log = nullptr);

}  // namespace vk
