// The one request path: a parsed message is read once into a request record,
// which becomes one outcome record, which a profile then renders to a
// response (or to nothing). Method names are spelled here and nowhere else
// (the client's cancellation aside, which mcp/cancellation names); the
// request log reads the record, never the request.
#pragma once

#include <optional>
#include <string_view>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "mcp/era.hpp"
#include "mcp/outcome.hpp"
#include "mcp/profile.hpp"
#include "semantic_authority/request_trace.hpp"

namespace vk {

/// The method named `name`, or nothing for a name we do not know.
[[nodiscard]] std::optional<Method> method_named(std::string_view name) noexcept;

/// The inner call of a "runtime/verified-request" whose params are `outer`.
struct VerifiedCall {
  Method method;  ///< ToolsList or ToolsCall
  Json* params;   ///< the inner params; null when there are none
};

/// The inner call of a verified request when its expected identity equals the
/// server's (INVALID_RUNTIME_IDENTITY otherwise) and its inner method is a tool
/// method (TOOL_NOT_FOUND otherwise). Refers into `outer`.
[[nodiscard]] std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server, Json& outer);

/// One request, read from its message once: what the dispatcher, the
/// transports and the request log ask of it, its members moved out of the
/// message rather than copied.
struct Request {
  Json id;                   ///< the "id" member; null when it has none
  bool notification = true;  ///< the message has no "id" member
  std::optional<std::string> method_name;  ///< the method, when it is a string
  std::optional<Method> method;            ///< the method, when we know it
  Json params;               ///< the "params" member; null when it has none
  bool has_params = false;   ///< the message has a "params" member
  /// What makes the message no JSON-RPC 2.0 request (standard profile): an
  /// id that is no string, number or null, a version other than "2.0",
  /// params that are neither an object nor an array.
  std::optional<ServerError> shape_fault;
  EraClaim era;  ///< what params._meta claims
  /// The tool layer's method, looking through a verified request, and for a
  /// call the tool's name ("" when it has none).
  std::optional<Method> tool_method;
  std::optional<std::string> tool;
  /// For a tool call, whether params.name is a string (the name in `tool`).
  bool tool_named = false;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  /// The id and params go without allocating, even once memory has run out.
  ~Request() {
    release_json(params);
    release_json(id);
  }
};

/// `message` (any JSON value) read as a request.
[[nodiscard]] Request read_request(Json message);

/// Reads `request` (any JSON value), serves it as `profile` says and records
/// the outcome; `trace`, when given, gathers where the time went. Never fails:
/// running out of memory while serving is an Internal failure.
[[nodiscard]] RequestOutcome dispatch_request(const ToolServer& server, Request request, McpProfile profile,
                                              semantic_authority::RequestTrace* trace = nullptr,
                                              const CancelWatch* cancel = nullptr);

/// dispatch_request on a copy of the message `request`.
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
