/*
 * Builds the JSON form of a tool, including title only when it is set.
 */
#include "transport_stdio/model.hpp"

namespace vk {

Json McpTool::to_json() const {
  Json out = Json::object();
  out["description"] = description;
  out["inputSchema"] = input_schema;
  out["name"] = name;
  if (title) out["title"] = *title;
  return out;
}

}  // namespace vk
