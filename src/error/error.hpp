// ServerError: the error record of the gateway and the runtime checks, sent to
// clients as a JSON-RPC error object and printed as the start-up report line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vk {

/// What went wrong. The first six are the closed set of codes clients and
/// the start-up report name, in their fixed order; the rest are kinds of
/// their own inside the server that go out under one of those codes
/// (code_text says which).
enum class ServerErrorCode {
  InvalidRuntimeManifest,
  InvalidRuntimeIdentity,
  StdioGatewayIneligible,
  InvalidGatewayPayload,
  ToolNotFound,
  AuthorityError,
  /// A call to the operating system failed (memory, descriptors, writes);
  /// sent and reported as AUTHORITY_ERROR.
  OsFailure,
  /// The HTTP transport cannot listen on its address; reported as
  /// STDIO_GATEWAY_INELIGIBLE.
  ListenFailure,
};

/// The text a code is sent and reported as, e.g. "INVALID_RUNTIME_MANIFEST":
/// the one place where the server's own kinds meet the closed set of codes.
[[nodiscard]] std::string_view code_text(ServerErrorCode code) noexcept;

struct ServerError {
  ServerErrorCode code;
  std::string message;
  std::optional<std::string> path;

  ServerError(ServerErrorCode error_code, std::string error_message, std::optional<std::string> error_path = {})
      : code(error_code), message(std::move(error_message)), path(std::move(error_path)) {}

  /// "{code}: {message}"; the path is not part of the rendering.
  [[nodiscard]] std::string to_string() const;

  /// {"code": ..., "message": ..., "path": ... or null}.
  [[nodiscard]] Json to_json() const;

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

}  // namespace vk
