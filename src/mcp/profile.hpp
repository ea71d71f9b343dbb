// Which wire the server speaks, chosen once per process by the operator.
#pragma once

#include <expected>
#include <optional>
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

/// The profile named by `value` (VELLUMARK_MCP_PROFILE's text, nothing when
/// unset): unset or empty is Default, "standard" is Standard; anything else is
/// STDIO_GATEWAY_INELIGIBLE.
[[nodiscard]] std::expected<McpProfile, ServerError> mcp_profile_from_text(std::optional<std::string_view> value);

}  // namespace vk
