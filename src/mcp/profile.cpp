#include "mcp/profile.hpp"

#include <cstdlib>
#include <string>

namespace vk {

std::expected<McpProfile, ServerError> mcp_profile_from_text(const char* value) {
  if (value == nullptr) return McpProfile::Default;
  const std::string_view text(value);
  if (text.empty()) return McpProfile::Default;
  if (text == "standard") return McpProfile::Standard;
  return std::unexpected(ServerError(ServerErrorCode::StdioGatewayIneligible,
                                     std::string(kMcpProfileVariable) + " must be \"standard\" or unset"));
}

std::expected<McpProfile, ServerError> mcp_profile_from_environment() {
  return mcp_profile_from_text(std::getenv(std::string(kMcpProfileVariable).c_str()));
}

}  // namespace vk
