// The one request path: a parsed request becomes one outcome record, which a
// profile then renders to a response (or to nothing). Method names are
// spelled here and nowhere else; the request log reads the record, never the
// request.
#pragma once

#include <optional>
#include <string_view>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "mcp/outcome.hpp"
#include "mcp/profile.hpp"
#include "semantic_authority/request_trace.hpp"

namespace vk {

/// The method named `name`, or nothing for a name we do not know.
[[nodiscard]] std::optional<Method> method_named(std::string_view name) noexcept;

/// The inner call of a "runtime/verified-request" whose params are `outer`.
struct VerifiedCall {
  Method method;       ///< ToolsList or ToolsCall
  const Json& params;  ///< the inner params, or an empty object
};

/// The inner call of a verified request when its expected identity equals the
/// server's (INVALID_RUNTIME_IDENTITY otherwise) and its inner method is a tool
/// method (TOOL_NOT_FOUND otherwise). Refers into `outer`.
[[nodiscard]] std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server,
                                                                             const Json& outer);

/// Reads `request` (any JSON value), serves it as `profile` says and records
/// the outcome; `trace`, when given, gathers where the time went. Never fails:
/// running out of memory while serving is an Internal failure.
[[nodiscard]] RequestOutcome dispatch_request(const ToolServer& server, const Json& request, McpProfile profile,
                                              semantic_authority::RequestTrace* trace = nullptr,
                                              const CancelWatch* cancel = nullptr);

/// The response `profile` gives for `outcome`, or nothing.
[[nodiscard]] std::optional<Json> render(RequestOutcome outcome, McpProfile profile);

/// The default wire's response to one parsed request; never fails.
[[nodiscard]] Json handle_request(const ToolServer& server, const Json& request);

/// The standard profile's response to one parsed request, or nothing for a notification.
[[nodiscard]] std::optional<Json> handle_standard_request(const ToolServer& server, const Json& request);

}  // namespace vk
