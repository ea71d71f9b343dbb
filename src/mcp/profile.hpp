// Which wire the server speaks, chosen once per process by the operator.
#pragma once

#include <expected>
#include <string_view>

#include "error/error.hpp"

namespace vk {

/// The variable that selects the wire profile.
inline constexpr std::string_view kMcpProfileVariable = "VELLUMARK_MCP_PROFILE";

enum class McpProfile {
  /// The server's own wire: no handshake, text error codes, the result
  /// envelope as "content". What every client gets unless asked otherwise.
  Default,
  /// Standard MCP: initialize and ping, notifications, integer JSON-RPC error
  /// codes, content blocks with structured content.
  Standard,
};

/// The profile named by `value` (the variable's text, or null when unset):
/// unset or empty is Default, "standard" is Standard; anything else is
/// STDIO_GATEWAY_INELIGIBLE.
[[nodiscard]] std::expected<McpProfile, ServerError> mcp_profile_from_text(const char* value);

/// The profile named by VELLUMARK_MCP_PROFILE in the process environment.
[[nodiscard]] std::expected<McpProfile, ServerError> mcp_profile_from_environment();

}  // namespace vk
