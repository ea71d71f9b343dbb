#include "mcp/render_standard.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/version.hpp"
#include "mcp/render_default.hpp"
#include "mcp/request_members.hpp"

namespace vk {
namespace {

constexpr std::string_view kServerTitle = "Vellumark service catalogue";
constexpr std::string_view kMetadataKey = "vellumark.dev/metadata";
constexpr std::string_view kInstructions =
    "Each catalogue tool runs one service operation: call it by name with the arguments its input schema "
    "describes. To ask for a service by what it does rather than by name, call vk_call_service with the "
    "protocol \"vk.service.call.v1\", a selection of a capability IRI and a list of semantic constraints (an "
    "empty list when there are none), the inputs and parameters as lists of keyed values, and a context object; "
    "the catalogue picks the operation. A result with isError true names an error code and says what was wrong, "
    "so correct the arguments and call again.";
// How long a client may keep a server/discover answer: the server's
// revisions and capabilities change only when it is replaced.
constexpr int kDiscoverTtlMs = 3'600'000;

Json text_block(std::string text) {
  Json block = Json::object();
  block["text"] = std::move(text);
  block["type"] = "text";
  return block;
}

Json tool_list(std::vector<McpTool> tools) {
  Json list = Json::array();
  for (McpTool& tool : tools) {
    tool.input_schema = standard_input_schema(std::move(tool.input_schema));
    // A name shared by several capabilities resolves to none of them; the
    // gateway reaches the operation under any one.
    if (tool.capabilities.size() > 1) {
      std::string sentence = "Call vk_call_service with one of this operation's capabilities instead of this tool: ";
      for (std::size_t i = 0; i < tool.capabilities.size(); ++i) {
        if (i != 0) sentence += ", ";
        sentence += tool.capabilities[i];
      }
      sentence += '.';
      if (!tool.description.empty()) tool.description += ' ';
      tool.description += sentence;
    }
    list.push_back(std::move(tool).to_json());
  }
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

Json server_info() {
  Json info = Json::object();
  info["name"] = kProgramName;
  info["title"] = kServerTitle;
  info["version"] = kProgramVersion;
  return info;
}

Json current_versions() {
  Json versions = Json::array();
  for (const std::string_view version : kCurrentProtocolVersions) versions.push_back(version);
  return versions;
}

// A current-era result: "resultType" and the server named under "_meta"
// (beside what the result already keeps there).
void mark_current_result(Json& result) {
  result["resultType"] = "complete";
  result["_meta"][kServerInfoKey] = server_info();
}

Json unsupported_version_error(const RequestFailure& failure) {
  Json data = Json::object();
  data["requested"] = failure.requested;
  data["supported"] = current_versions();
  Json error = Json::object();
  error["code"] = code_value(failure_wire(failure.kind).json_rpc);
  error["data"] = std::move(data);
  error["message"] = failure.error.message;
  return error;
}

}  // namespace

Json standard_error(JsonRpcErrorCode code, const ServerError& error) {
  Json data = Json::object();
  data["code"] = std::string(code_text(error.code));
  data["path"] = error.path ? Json(*error.path) : Json(nullptr);
  Json out = Json::object();
  out["code"] = code_value(code);
  out["data"] = std::move(data);
  out["message"] = error.message;
  return out;
}

Json standard_discover_result() {
  Json tools = Json::object();
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json result = Json::object();
  result["cacheScope"] = "public";
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["supportedVersions"] = current_versions();
  result["ttlMs"] = kDiscoverTtlMs;
  return result;
}

Json standard_initialize_result(const Json& params) {
  const Json& requested = member_or(params, "protocolVersion", null_value());
  std::string_view version = kStandardProtocolVersions[0];
  if (requested.is_string()) {
    const auto& text = requested.get_ref<const std::string&>();
    if (is_legacy_version(text)) version = text;
  }
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = version;
  result["serverInfo"] = server_info();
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

std::optional<Json> render_standard(RequestOutcome outcome) {
  if (!outcome.answer) return std::nullopt;
  auto& answer = *outcome.answer;
  if (!answer) {
    const RequestFailure& failure = answer.error();
    if (failure.kind == FailureKind::ToolFailure) {
      Json result = standard_tool_failure(failure.error);
      if (outcome.era == Era::Current) mark_current_result(result);
      return response_with(std::move(outcome.id), "result", std::move(result));
    }
    if (failure.kind == FailureKind::UnsupportedVersion) {
      return response_with(std::move(outcome.id), "error", unsupported_version_error(failure));
    }
    return response_with(std::move(outcome.id), "error",
                         standard_error(failure_wire(failure.kind).json_rpc, failure.error));
  }
  const bool listing = std::holds_alternative<std::vector<McpTool>>(*answer);
  Json result = std::visit(
      [](auto&& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Json>) {
          return std::forward<decltype(value)>(value);
        } else if constexpr (std::is_same_v<T, semantic_authority::ToolResult>) {
          return standard_tool_result(std::forward<decltype(value)>(value));
        } else {
          return tool_list(std::forward<decltype(value)>(value));
        }
      },
      std::move(*answer));
  if (outcome.era == Era::Current) {
    mark_current_result(result);
    // The list is read from the catalogue afresh on every request, and every
    // caller sees the same one.
    if (listing) {
      result["ttlMs"] = 0;
      result["cacheScope"] = "public";
    }
  }
  return response_with(std::move(outcome.id), "result", std::move(result));
}

std::optional<std::string> write_standard_response(RequestOutcome outcome, std::string_view end, std::string buffer) {
  auto* tool =
      outcome.answer && *outcome.answer ? std::get_if<semantic_authority::ToolResult>(&**outcome.answer) : nullptr;
  if (tool == nullptr) {
    auto response = render_standard(std::move(outcome));
    if (!response) return std::nullopt;
    buffer.clear();
    write_json(*response, buffer);
    buffer.append(end);
    return buffer;
  }
  // The response around a null result: its text block reads "null" and so
  // does its structured content, the last member of the last member.
  Json content = std::exchange(tool->content, nullptr);
  auto skeleton_json = render_standard(std::move(outcome));
  std::string skeleton;
  write_json(*skeleton_json, skeleton);
  release_json(*skeleton_json);
  constexpr std::string_view kTextBlock = R"("content":[{"text":"null","type":"text"}])";
  constexpr std::string_view kStructured = R"("structuredContent":null}})";
  const std::size_t block = skeleton.rfind(kTextBlock);
  if (block == std::string::npos || !skeleton.ends_with(kStructured)) {
    // Not the layout written above; never the case, but the answer stays right.
    auto response = parse_json(skeleton);
    if (!response) return std::nullopt;
    auto& result = (*response)["result"];
    result["content"][0]["text"] = to_json_text(content);
    result["structuredContent"] = std::move(content);
    std::string written;
    write_json(*response, written);
    written.append(end);
    return written;
  }
  const std::string_view head = std::string_view(skeleton).substr(0, block + kTextBlock.find("null"));
  const std::size_t middle_at = head.size() + 4;
  const std::string_view middle =
      std::string_view(skeleton).substr(middle_at, skeleton.size() - 6 - middle_at);  // up to "null}}"
  const std::string_view tail = "}}";
  // The result's compact text, in a buffer as large as the whole response:
  // the value and its text are held together only until the text is
  // written, and the buffer never grows (growing would hold a second copy).
  // Written from the value, the text holds no control character and is
  // UTF-8, so in a string only '"' and '\\' are escaped.
  const JsonTextSize size = json_text_size(content);
  const std::size_t length = size.bytes;
  const std::size_t escaped = length + size.quoted;
  const std::size_t raw_at = head.size() + escaped + middle.size();
  std::string text;
  text.reserve(raw_at + length + tail.size() + end.size());
  write_json(content, text);
  release_json(content);
  // The raw text moves to its place at the end first; the escaped copy is
  // then written before it, never reaching it.
  text.append(raw_at + tail.size() + end.size(), '\0');
  char* out = text.data();
  std::memmove(out + raw_at, out, length);
  std::memcpy(out, head.data(), head.size());
  char* write = out + head.size();
  for (const char* read = out + raw_at; read != out + raw_at + length; ++read) {
    if (*read == '"' || *read == '\\') *write++ = '\\';
    *write++ = *read;
  }
  std::memcpy(write, middle.data(), middle.size());
  std::memcpy(out + raw_at + length, tail.data(), tail.size());
  // An empty `end` may have no storage at all, which memcpy must not be given.
  if (!end.empty()) std::memcpy(out + raw_at + length + tail.size(), end.data(), end.size());
  return text;
}

std::string omitted_tools_report(const std::vector<OmittedTool>& omitted) {
  std::string line = "tools/list left out " + std::to_string(omitted.size()) +
                     (omitted.size() == 1 ? " catalogue tool: " : " catalogue tools: ");
  for (std::size_t i = 0; i < omitted.size(); ++i) {
    if (i != 0) line += "; ";
    write_json(Json(omitted[i].name), line);
    line += " (";
    line += omitted[i].reason;
    line += ')';
  }
  line += '\n';
  return line;
}

Json standard_parse_error_response(const ServerError& error) {
  return response_with(Json(nullptr), "error", standard_error(JsonRpcErrorCode::ParseError, error));
}

}  // namespace vk
