// The generic gateway tool: a client names a capability, constraints and
// arguments, and the catalogue picks the operation.
#pragma once

#include <string_view>

#include "mcp/model.hpp"

namespace vk {

/// The gateway tool's MCP name.
inline constexpr std::string_view kGatewayToolName = "vk_call_service";

/// The gateway tool as listed first by "tools/list", with its input schema.
[[nodiscard]] McpTool gateway_tool_descriptor();

}  // namespace vk
