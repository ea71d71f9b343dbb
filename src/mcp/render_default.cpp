/*
 * Renders an outcome for the default wire. A failed answer becomes an "error" member holding the
 * server error's JSON; a successful one becomes a "result" member built from whichever alternative
 * it holds.
 */
#include "mcp/render_default.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace vk {

Json response_with(Json id, const char* key, Json value) {
  Json response = Json::object();
  response[key] = std::move(value);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

Json render_default(RequestOutcome outcome) {
  // The answer must be present; render_text returns nothing before reaching here when it is
  // absent.
  auto& answer = *outcome.answer;
  if (!answer) return response_with(std::move(outcome.id), "error", answer.error().error.to_json());
  Json result = std::visit(
      [](auto&& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Json>) {
          return std::forward<decltype(value)>(value);
        } else if constexpr (std::is_same_v<T, semantic_authority::ToolResult>) {
          return semantic_authority::to_json(value);
        } else {
          Json list = Json::array();
          for (McpTool& tool : value) list.push_back(std::move(tool).to_json());
          // A tool list is wrapped as {"tools": [...]}.
          Json tools = Json::object();
          tools["tools"] = std::move(list);
          return tools;
        }
      },
      std::move(*answer));
  return response_with(std::move(outcome.id), "result", std::move(result));
}

}  // namespace vk
