// The JSON-lines request loop over standard input and output, and the
// JSON-RPC method dispatch.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "identity/identity.hpp"
#include "semantic_authority/model.hpp"
#include "transport_stdio/error.hpp"
#include "transport_stdio/model.hpp"
#include "transport_stdio/profile.hpp"

namespace vk {

class RequestLog;

/// The tool surface the loop serves; implemented by ServiceMcpServer.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  /// The tools in listing order, or the error to answer with.
  [[nodiscard]] virtual std::expected<std::vector<McpTool>, ServerError> list_tools() const = 0;
  /// Runs one tool; `arguments` may be any JSON value.
  [[nodiscard]] virtual std::expected<semantic_authority::ToolResult, ServerError> call_tool(const std::string& name,
                                                                                             Json arguments) const = 0;
  /// The identity of the runtime being served.
  [[nodiscard]] virtual const RuntimeIdentity& identity() const = 0;
};

/// Turns one parsed request into its response object; never fails.
[[nodiscard]] Json handle_request(const ToolServer& server, const Json& request);

/// The inner call of a "runtime/verified-request" whose params are `outer`.
struct VerifiedCall {
  std::string_view method;  ///< "tools/list" or "tools/call"
  const Json& params;       ///< the inner params, or an empty object
};

/// The inner call of a verified request when its expected identity equals the
/// server's (INVALID_RUNTIME_IDENTITY otherwise) and its inner method is a tool
/// method (TOOL_NOT_FOUND otherwise). Refers into `outer`.
[[nodiscard]] std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server,
                                                                             const Json& outer);

/// Reads requests from `input` (file descriptor), one per line, and writes one
/// response line per request to `output` (file descriptor) until end of input
/// (returns nothing) or a transport failure (returns it). The profile decides
/// the shape of the answers, and whether a malformed line ends the loop (the
/// default) or is answered with a parse error (standard). With a `log`, each
/// request read also gets its line there.
[[nodiscard]] std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output,
                                                                McpProfile profile = McpProfile::Default,
                                                                RequestLog* log = nullptr);

}  // namespace vk
