// McpTool: one entry of the "tools/list" result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vk {

struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<std::string> title;
  /// The catalogue operation's capabilities (empty for the gateway); not
  /// listed, but a tool with several cannot be called by name.
  std::vector<std::string> capabilities = {};

  /// {"description", "inputSchema", "name", "title"}; "title" left out when absent.
  [[nodiscard]] Json to_json() const&;
  /// The same, moving the members out of this tool.
  [[nodiscard]] Json to_json() &&;

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

}  // namespace vk
