// The program's name and version, as `--version` and the MCP handshake show
// them. Keep the version equal to the project version in CMakeLists.txt.
#pragma once

#include <string_view>

namespace vk {

inline constexpr std::string_view kProgramName = "vk-service-mcp-server";
inline constexpr std::string_view kProgramVersion = "0.1.13";

}  // namespace vk
