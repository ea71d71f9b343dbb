/*
 * Turns an McpTool into its listing JSON. The const overload copies the tool and calls the moving
 * one, so both build the same object; capabilities are never written.
 */
#include "mcp/model.hpp"

#include <utility>

namespace vk {

Json McpTool::to_json() const& { return McpTool(*this).to_json(); }

Json McpTool::to_json() && {
  Json out = Json::object();
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(input_schema);
  out["name"] = std::move(name);
  if (title) out["title"] = std::move(*title);
  return out;
}

}  // namespace vk
