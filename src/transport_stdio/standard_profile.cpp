/*
 * Shapes responses for the standard MCP profile: the initialize result, tool lists whose input
 * schemas are always objects, tool results, tool failures and JSON-RPC errors. render_standard
 * turns a RequestOutcome into a response. It gives nothing when there is no answer. A ToolFailure
 * becomes a result with isError true, and any other failure becomes a JSON-RPC error whose data
 * carries the server's text code. A success becomes one of the three result shapes.
 * handle_standard_request dispatches a request in this profile and renders it, and
 * standard_parse_error_response answers lines that could not be read as a request.
 */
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

Json text_block(std::string text) {
  Json block = Json::object();
  block["text"] = std::move(text);
  block["type"] = "text";
  return block;
}

// ToolFailure is sent as a result by render_standard before this is called, so here it shares the
// Internal mapping.
JsonRpcErrorCode json_rpc_code(FailureKind kind) {
  switch (kind) {
    case FailureKind::InvalidRequest: return JsonRpcErrorCode::InvalidRequest;
    case FailureKind::MethodNotServed: return JsonRpcErrorCode::MethodNotFound;
    case FailureKind::BadParams: return JsonRpcErrorCode::InvalidParams;
    case FailureKind::Internal:
    case FailureKind::ToolFailure: break;
  }
  return JsonRpcErrorCode::InternalError;
}

Json tool_list(std::vector<McpTool> tools) {
  Json list = Json::array();
  for (McpTool& tool : tools) {
    // Each schema is made an object schema before the tool is written out.
    tool.input_schema = standard_input_schema(std::move(tool.input_schema));
    list.push_back(std::move(tool).to_json());
  }
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

}  // namespace

Json standard_error(JsonRpcErrorCode code, const ServerError& error) {
  Json data = Json::object();
  // The text code sits in data.code, which the request log's outcome_of reads. A missing path is
  // written as null, not left out.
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
  // If the client asks for a supported version, that version is echoed. Otherwise the first listed
  // version is offered: a requested "1999" gets kStandardProtocolVersions[0].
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

// An object without "type" gains "type": "object" and keeps its members, and "type": "object"
// passes unchanged. Any other type, or a non-object, is replaced by a bare object schema, so
// {"type":"array","items":{}} becomes {"type":"object"}.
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
  // The text block holds the same content as structuredContent, serialized, for clients that only
  // read text.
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
  // The failure is given twice: as text for reading and as structured error JSON, with isError
  // set.
  content.push_back(text_block(error.to_string()));
  Json structured = Json::object();
  structured["error"] = error.to_json();
  Json out = Json::object();
  out["content"] = std::move(content);
  out["isError"] = true;
  out["structuredContent"] = std::move(structured);
  return out;
}

std::optional<Json> render_standard(RequestOutcome outcome) {
  // No answer yields no response at all.
  if (!outcome.answer) return std::nullopt;
  auto& answer = *outcome.answer;
  if (!answer) {
    const RequestFailure& failure = answer.error();
    if (failure.kind == FailureKind::ToolFailure) {
      // A tool failure is sent as a result with isError true, not as a JSON-RPC error.
      return response_with(std::move(outcome.id), "result", standard_tool_failure(failure.error));
    }
    return response_with(std::move(outcome.id), "error", standard_error(json_rpc_code(failure.kind), failure.error));
  }
  // Plain JSON passes through, and a ToolResult goes through standard_tool_result. The remaining
  // alternative is the tool vector that tool_list takes.
  Json result = std::visit(
      [](auto&& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Json>) {
          return std::move(value);
        } else if constexpr (std::is_same_v<T, semantic_authority::ToolResult>) {
          return standard_tool_result(std::move(value));
        } else {
          return tool_list(std::move(value));
        }
      },
      std::move(*answer));
  return response_with(std::move(outcome.id), "result", std::move(result));
}

std::optional<Json> handle_standard_request(const ToolServer& server, const Json& request) {
  return render_standard(dispatch_request(server, request, McpProfile::Standard));
}

// The id is null because a line that failed to parse has no request id to echo.
Json standard_parse_error_response(const ServerError& error) {
  return response_with(Json(nullptr), "error", standard_error(JsonRpcErrorCode::ParseError, error));
}

}  // namespace vk
