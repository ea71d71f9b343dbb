/*
 * Turns the profile variable's text into a wire profile, rejecting any unknown text as a start-up
 * error.
 */
#include "mcp/profile.hpp"

#include <string>

namespace vk {

std::expected<McpProfile, ServerError> mcp_profile_from_text(std::optional<std::string_view> value) {
  if (!value || value->empty()) return McpProfile::Default;
  // The match is exact, so "Standard" or " standard" is rejected.
  if (*value == "standard") return McpProfile::Standard;
  return std::unexpected(ServerError(ServerErrorCode::StdioGatewayIneligible,
                                     std::string(kMcpProfileVariable) + " must be \"standard\" or unset"));
}

}  // namespace vk
