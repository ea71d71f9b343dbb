// How each way a request can fail goes on the wire: the JSON-RPC error
// codes, by name, and the one table from a failure kind to its JSON-RPC
// code, its HTTP status and what the request log calls it. Every JSON-RPC
// code the server sends is named here and spelled nowhere else.
#pragma once

#include <string>

#include "error/error.hpp"
#include "mcp/era.hpp"
#include "mcp/outcome.hpp"
#include "mcp/profile.hpp"

namespace vk {

/// The JSON-RPC error codes the server answers with.
enum class JsonRpcErrorCode : int {
  ParseError = -32700,      ///< the line or body is not valid UTF-8 or not JSON
  InvalidRequest = -32600,  ///< not an object with a string method
  MethodNotFound = -32601,  ///< a method we do not serve
  InvalidParams = -32602,   ///< a fault in the request's params
  InternalError = -32603,   ///< a failure of the server or its backends
  /// The implementation-defined server error: refusals that are the HTTP
  /// transport's own (origin, token, media types, sizes, load).
  TransportRefused = -32000,
  /// A current-era protocol header that disagrees with the message.
  HeaderMismatch = -32020,
  /// A current-era request naming a revision we do not serve.
  UnsupportedVersion = -32022,
};

/// The number a code is sent as.
[[nodiscard]] constexpr int code_value(JsonRpcErrorCode code) noexcept { return static_cast<int>(code); }

/// What the request log calls a failure.
enum class LoggedAs {
  ErrorCode,  ///< the error's code text
  ToolError,  ///< "tool-error" in the standard profile (the error's code text in the default one)
};

/// How one failure kind goes on the wire.
struct FailureWire {
  FailureKind kind;
  JsonRpcErrorCode json_rpc;  ///< the standard profile's error code (a tool failure is a result there)
  int legacy_status;          ///< the HTTP status of a legacy-era request
  int current_status;         ///< the HTTP status of a current-era request
  LoggedAs logged_as;
};

/// The row of `kind`.
[[nodiscard]] const FailureWire& failure_wire(FailureKind kind) noexcept;

/// The kind of a failed tool call's `error`: only a tool name that nothing
/// answers to is a fault of the request; every other failure of a call is
/// one the model can read and act on.
[[nodiscard]] FailureKind tool_call_failure(const ServerError& error) noexcept;

/// The HTTP status a request of `era` that failed as `kind` is answered with.
[[nodiscard]] int http_status(FailureKind kind, Era era) noexcept;

/// The request log's outcome for a failure of `kind` with `error` under `profile`.
[[nodiscard]] std::string logged_outcome(FailureKind kind, const ServerError& error, McpProfile profile);

/// How a protocol header's disagreement with its message goes on the wire (HTTP only).
struct HeaderFaultWire {
  JsonRpcErrorCode json_rpc;
  int status;
  bool detailed;  ///< the error carries our code text and path in "data", as a dispatched request's would
};

/// The row of `kind`.
[[nodiscard]] HeaderFaultWire header_fault_wire(HeaderFault::Kind kind) noexcept;

/// The code of a protocol header given twice: a mismatch when a version
/// header names the current era, else an invalid request.
[[nodiscard]] JsonRpcErrorCode repeated_header_code(bool current_era) noexcept;

}  // namespace vk
