#include "transport_stdio/standard_profile.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/version.hpp"
#include "transport_stdio/request_members.hpp"

namespace vk {
namespace {

constexpr std::string_view kServerTitle = "Vellumark service catalogue";
constexpr std::string_view kMetadataKey = "vellumark.dev/metadata";
constexpr std::string_view kInstructions =
    "Each catalogue tool runs one service operation: call it by name with the arguments its input schema "
    "describes. To ask for a service by what it does rather than by name, call vk_call_service with the "
    "protocol \"vk.service.call.v1\", a capability IRI, optional semantic constraints and the inputs, and the "
    "catalogue picks the operation. A result with isError true names an error code and says what was wrong, "
    "so correct the arguments and call again.";

// A request that failed as a whole: the JSON-RPC code and our error.
struct Refusal {
  JsonRpcErrorCode code;
  ServerError error;
};

using Outcome = std::expected<Json, Refusal>;

Json response_with(Json id, const char* key, Json value) {
  Json response = Json::object();
  response[key] = std::move(value);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

Json text_block(std::string text) {
  Json block = Json::object();
  block["text"] = std::move(text);
  block["type"] = "text";
  return block;
}

Outcome list_tools(const ToolServer& server) {
  auto tools = server.list_tools();
  if (!tools) return std::unexpected(Refusal{JsonRpcErrorCode::InternalError, std::move(tools).error()});
  Json list = Json::array();
  for (McpTool& tool : *tools) {
    tool.input_schema = standard_input_schema(std::move(tool.input_schema));
    list.push_back(std::move(tool).to_json());
  }
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

// Only a tool name that nothing answers to is a protocol error; every other
// failure of a call is a result the model can read and act on.
Outcome call_tool(const ToolServer& server, const Json& params) {
  const Json& name = member_or(params, "name", null_value());
  Json arguments = member_or(params, "arguments", empty_object());
  auto result = server.call_tool(name.is_string() ? name.get<std::string>() : std::string(), std::move(arguments));
  if (result) return standard_tool_result(std::move(*result));
  if (result.error().code == ServerErrorCode::ToolNotFound) {
    return std::unexpected(Refusal{JsonRpcErrorCode::InvalidParams, std::move(result).error()});
  }
  return standard_tool_failure(result.error());
}

Outcome tool_method(const ToolServer& server, std::string_view method, const Json& params) {
  return method == "tools/list" ? list_tools(server) : call_tool(server, params);
}

Outcome dispatch(const ToolServer& server, std::string_view method, const Json& params) {
  if (method == "tools/list" || method == "tools/call") return tool_method(server, method, params);
  if (method == "initialize") return standard_initialize_result(params);
  if (method == "ping") return Json::object();
  if (method == "runtime/identity") return server.identity().to_json();
  if (method == "runtime/verified-request") {
    auto call = open_verified_request(server, params);
    if (!call) return std::unexpected(Refusal{JsonRpcErrorCode::InvalidParams, std::move(call).error()});
    return tool_method(server, call->method, call->params);
  }
  return std::unexpected(
      Refusal{JsonRpcErrorCode::MethodNotFound, ServerError(ServerErrorCode::ToolNotFound, "unsupported MCP method")});
}

}  // namespace

Json standard_error(JsonRpcErrorCode code, const ServerError& error) {
  Json data = Json::object();
  data["code"] = std::string(code_text(error.code));
  data["path"] = error.path ? Json(*error.path) : Json(nullptr);
  Json out = Json::object();
  out["code"] = static_cast<int>(code);
  out["data"] = std::move(data);
  out["message"] = error.message;
  return out;
}

Json standard_initialize_result(const Json& params) {
  const Json& requested = member_or(params, "protocolVersion", null_value());
  std::string_view version = kStandardProtocolVersions[0];
  if (requested.is_string()) {
    const auto& text = requested.get_ref<const std::string&>();
    if (std::ranges::find(kStandardProtocolVersions, text) != std::end(kStandardProtocolVersions)) version = text;
  }
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json server_info = Json::object();
  server_info["name"] = kProgramName;
  server_info["title"] = kServerTitle;
  server_info["version"] = kProgramVersion;
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = version;
  result["serverInfo"] = std::move(server_info);
  return result;
}

Json standard_input_schema(Json schema) {
  if (schema.is_object()) {
    auto& members = schema.get_ref<Json::object_t&>();
    const auto type = members.find("type");
    if (type == members.end()) {
      members.emplace("type", "object");
      return schema;
    }
    if (type->second == "object") return schema;
  }
  Json replacement = Json::object();
  replacement["type"] = "object";
  return replacement;
}

Json standard_tool_result(semantic_authority::ToolResult result) {
  Json content = Json::array();
  content.push_back(text_block(to_json_text(result.content)));
  Json meta = Json::object();
  meta[kMetadataKey] = std::move(result.metadata);
  Json out = Json::object();
  out["_meta"] = std::move(meta);
  out["content"] = std::move(content);
  out["isError"] = result.is_error;
  out["structuredContent"] = std::move(result.content);
  return out;
}

Json standard_tool_failure(const ServerError& error) {
  Json content = Json::array();
  content.push_back(text_block(error.to_string()));
  Json structured = Json::object();
  structured["error"] = error.to_json();
  Json out = Json::object();
  out["content"] = std::move(content);
  out["isError"] = true;
  out["structuredContent"] = std::move(structured);
  return out;
}

std::optional<Json> handle_standard_request(const ToolServer& server, const Json& request) {
  Json id = member_or(request, "id", null_value());
  const Json& method = member_or(request, "method", null_value());
  if (!method.is_string()) {
    const ServerError error(ServerErrorCode::InvalidGatewayPayload, "request must be an object with a string method");
    return response_with(std::move(id), "error", standard_error(JsonRpcErrorCode::InvalidRequest, error));
  }
  // A notification: nothing to answer, and nothing we act on.
  if (!request.contains("id")) return std::nullopt;

  auto outcome = dispatch(server, method.get_ref<const std::string&>(), member_or(request, "params", empty_object()));
  if (!outcome)
    return response_with(std::move(id), "error", standard_error(outcome.error().code, outcome.error().error));
  return response_with(std::move(id), "result", std::move(*outcome));
}

Json standard_parse_error_response(const ServerError& error) {
  return response_with(Json(nullptr), "error", standard_error(JsonRpcErrorCode::ParseError, error));
}

}  // namespace vk
