// ServerError: the error record of the gateway and the runtime checks, sent to
// clients as a JSON-RPC error object and printed as the start-up report line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vk {

/// The closed set of error codes, in their fixed order.
enum class ServerErrorCode {
  InvalidRuntimeManifest,
  InvalidRuntimeIdentity,
  StdioGatewayIneligible,
  InvalidGatewayPayload,
  ToolNotFound,
  AuthorityError,
};

/// The wire text of a code, e.g. "INVALID_RUNTIME_MANIFEST".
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
