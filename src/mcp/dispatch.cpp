#include "mcp/dispatch.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_set>
#include <utility>

#include "common/os_error.hpp"
#include "mcp/render_default.hpp"
#include "mcp/render_standard.hpp"
#include "mcp/request_members.hpp"

namespace vk {
namespace {

struct MethodName {
  std::string_view name;
  Method method;
};

constexpr MethodName kMethodNames[] = {
    {"tools/list", Method::ToolsList},
    {"tools/call", Method::ToolsCall},
    {"runtime/identity", Method::RuntimeIdentity},
    {"runtime/verified-request", Method::VerifiedRequest},
    {"initialize", Method::Initialize},
    {"ping", Method::Ping},
    {"server/discover", Method::Discover},
};

// What a host accepts as a tool name: 1 to 128 of A-Z a-z 0-9 _ . -.
bool is_portable_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Leaves out of `tools` every tool whose name a host would refuse or that
// repeats a name listed before it, recording each in `omitted`.
void keep_portable_tools(std::vector<McpTool>& tools, std::vector<OmittedTool>& omitted) {
  std::unordered_set<std::string_view> listed;
  std::vector<McpTool> kept;
  kept.reserve(tools.size());
  for (McpTool& tool : tools) {
    std::string_view reason;
    if (!is_portable_tool_name(tool.name)) {
      reason = "name is not 1 to 128 characters of A-Z a-z 0-9 _ . -";
    } else if (listed.contains(tool.name)) {
      reason = "name repeats a tool listed before it";
    }
    if (!reason.empty()) {
      omitted.push_back(OmittedTool{std::move(tool.name), reason});
      continue;
    }
    kept.push_back(std::move(tool));
    listed.insert(kept.back().name);
  }
  tools = std::move(kept);
}

bool is_tool_method(std::optional<Method> method) { return method == Method::ToolsList || method == Method::ToolsCall; }

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

using Answer = std::expected<RequestResult, RequestFailure>;

Answer fail(FailureKind kind, ServerError error) { return std::unexpected(RequestFailure{kind, std::move(error)}); }

Answer not_served() {
  return fail(FailureKind::MethodNotServed, ServerError(ServerErrorCode::ToolNotFound, "unsupported MCP method"));
}

Answer tool_method(const ToolServer& server, Method method, const Json& params, McpProfile profile,
                   RequestOutcome& outcome, semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  const bool standard = profile == McpProfile::Standard;
  if (method == Method::ToolsList) {
    // We never hand out a cursor, so any cursor is one we did not issue.
    if (standard && find_member(params, "cursor") != nullptr) {
      return fail(FailureKind::BadParams,
                  ServerError(ServerErrorCode::InvalidGatewayPayload, "tools/list cursor was not issued by this server",
                              "$.params.cursor"));
    }
    auto tools = server.list_tools(trace, cancel);
    if (!tools) return fail(FailureKind::Internal, std::move(tools).error());
    if (standard) keep_portable_tools(*tools, outcome.omitted_tools);
    return std::move(*tools);
  }
  const Json& name = member_or(params, "name", null_value());
  Json arguments = member_or(params, "arguments", empty_object());
  auto result =
      server.call_tool(name.is_string() ? name.get<std::string>() : std::string(), std::move(arguments), trace, cancel);
  if (result) return std::move(*result);
  // Only a tool name that nothing answers to is a fault of the request; every
  // other failure of a call is one the model can read and act on.
  const bool unknown_tool = result.error().code == ServerErrorCode::ToolNotFound;
  return fail(unknown_tool ? FailureKind::BadParams : FailureKind::ToolFailure, std::move(result).error());
}

Answer serve(const ToolServer& server, std::optional<Method> method, McpProfile profile, const Json& params,
             RequestOutcome& outcome, semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  const bool standard = profile == McpProfile::Standard;
  const bool legacy = outcome.era == Era::Legacy;
  if (!method) return not_served();
  switch (*method) {
    case Method::ToolsList:
    case Method::ToolsCall: return tool_method(server, *method, params, profile, outcome, trace, cancel);
    case Method::RuntimeIdentity: return server.identity().to_json();
    case Method::VerifiedRequest: {
      auto call = open_verified_request(server, params);
      if (!call) return fail(FailureKind::BadParams, std::move(call).error());
      return tool_method(server, call->method, call->params, profile, outcome, trace, cancel);
    }
    case Method::Initialize:
      if (standard && legacy) return standard_initialize_result(params);
      break;
    case Method::Ping:
      if (standard && legacy) return Json::object();
      break;
    case Method::Discover:
      if (!standard) break;
      // Asked without the envelope, a dual-era client would take -32601 for
      // a legacy server; the missing envelope is what is wrong.
      if (legacy) {
        return fail(FailureKind::BadEnvelope,
                    ServerError(ServerErrorCode::InvalidGatewayPayload,
                                std::string("server/discover needs params._meta with ") + kProtocolVersionKey,
                                "$.params._meta"));
      }
      return standard_discover_result();
  }
  return not_served();
}

// Whether `value` is an object.
bool is_object(const Json* value) { return value != nullptr && value->is_object(); }

// The era of a standard-profile request, or the failure its envelope earns:
// the current era when params._meta names a protocol version, which must then
// be one we serve and come with the client's capabilities.
std::expected<Era, RequestFailure> request_era(const Json* params) {
  const Json* meta = params != nullptr ? find_member(*params, "_meta") : nullptr;
  const Json* version = meta != nullptr ? find_member(*meta, kProtocolVersionKey) : nullptr;
  if (version == nullptr) return Era::Legacy;
  const auto malformed = [](const char* key, const char* what) {
    return std::unexpected(RequestFailure{
        FailureKind::BadEnvelope,
        ServerError(ServerErrorCode::InvalidGatewayPayload, std::string("params._meta ") + key + " must be " + what,
                    std::string("$.params._meta[\"") + key + "\"]")});
  };
  if (!version->is_string()) return malformed(kProtocolVersionKey, "a string");
  if (!is_object(find_member(*meta, kClientCapabilitiesKey))) return malformed(kClientCapabilitiesKey, "an object");
  if (const Json* info = find_member(*meta, kClientInfoKey); info != nullptr && !info->is_object()) {
    return malformed(kClientInfoKey, "an object");
  }
  if (std::ranges::find(kCurrentProtocolVersions, version->get_ref<const std::string&>()) ==
      std::end(kCurrentProtocolVersions)) {
    return std::unexpected(
        RequestFailure{FailureKind::UnsupportedVersion,
                       ServerError(ServerErrorCode::InvalidGatewayPayload, "Unsupported protocol version",
                                   std::string("$.params._meta[\"") + kProtocolVersionKey + "\"]"),
                       *version});
  }
  return Era::Current;
}

// What makes `request` no JSON-RPC 2.0 request (standard profile): an id
// that is no string, number or null, a version other than "2.0", params
// that are neither an object nor an array.
std::optional<ServerError> shape_fault(const Json& request) {
  if (const Json* id = find_member(request, "id");
      id != nullptr && !id->is_string() && !id->is_number() && !id->is_null()) {
    return ServerError(ServerErrorCode::InvalidGatewayPayload, "id must be a string, a number or null", "$.id");
  }
  const Json* version = find_member(request, "jsonrpc");
  if (version == nullptr || *version != "2.0") {
    return ServerError(ServerErrorCode::InvalidGatewayPayload, "jsonrpc must be \"2.0\"", "$.jsonrpc");
  }
  if (const Json* params = find_member(request, "params");
      params != nullptr && !params->is_object() && !params->is_array()) {
    return ServerError(ServerErrorCode::InvalidGatewayPayload, "params must be an object or an array", "$.params");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Method> method_named(std::string_view name) noexcept {
  for (const auto& entry : kMethodNames) {
    if (entry.name == name) return entry.method;
  }
  return std::nullopt;
}

std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server, const Json& outer) {
  if (member_or(outer, "expected_identity", null_value()) != server.identity().to_json()) {
    return std::unexpected(
        ServerError(ServerErrorCode::InvalidRuntimeIdentity, "selected runtime identity does not match this gateway"));
  }
  if (const std::string* name = string_member(outer, "method")) {
    if (const auto method = method_named(*name); is_tool_method(method)) {
      return VerifiedCall{*method, member_or(outer, "params", empty_object())};
    }
  }
  return std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "unsupported verified MCP method"));
}

RequestOutcome dispatch_request(const ToolServer& server, const Json& request, McpProfile profile,
                                semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  RequestOutcome outcome;
  try {
    outcome.id = member_or(request, "id", null_value());
    outcome.notification = find_member(request, "id") == nullptr;
    const std::string* name = string_member(request, "method");
    if (name != nullptr) outcome.method = *name;
    const std::optional<Method> method = name != nullptr ? method_named(*name) : std::nullopt;

    // The tool layer's method, looking through a verified request.
    std::optional<Method> inner = method;
    const Json* params = find_member(request, "params");
    if (method == Method::VerifiedRequest && params != nullptr) {
      const std::string* inner_name = string_member(*params, "method");
      inner = inner_name != nullptr ? method_named(*inner_name) : std::nullopt;
      params = find_member(*params, "params");
    }
    outcome.tool_method = is_tool_method(inner);
    if (inner == Method::ToolsCall) {
      const std::string* tool = params != nullptr ? string_member(*params, "name") : nullptr;
      outcome.tool = tool != nullptr ? *tool : std::string();
    }

    if (profile == McpProfile::Standard) {
      // An id that is no string, number or null cannot be answered to.
      if (!outcome.id.is_string() && !outcome.id.is_number() && !outcome.id.is_null()) outcome.id = nullptr;
      if (name == nullptr) {
        outcome.answer =
            fail(FailureKind::InvalidRequest,
                 ServerError(ServerErrorCode::InvalidGatewayPayload, "request must be an object with a string method"));
        return outcome;
      }
      if (auto fault = shape_fault(request)) {
        outcome.answer = fail(FailureKind::InvalidRequest, std::move(*fault));
        return outcome;
      }
      // A notification: nothing to answer, and nothing we act on.
      if (outcome.notification) return outcome;
      auto era = request_era(find_member(request, "params"));
      if (!era) {
        outcome.answer = std::unexpected(std::move(era).error());
        return outcome;
      }
      outcome.era = *era;
    }
    outcome.answer =
        serve(server, method, profile, member_or(request, "params", empty_object()), outcome, trace, cancel);
  } catch (const std::bad_alloc&) {
    outcome.answer = fail(FailureKind::Internal, ServerError(ServerErrorCode::AuthorityError, os_error_text(ENOMEM)));
  }
  return outcome;
}

std::optional<Json> render(RequestOutcome outcome, McpProfile profile) {
  if (!outcome.answer || outcome.cancelled) return std::nullopt;
  if (profile == McpProfile::Standard) return render_standard(std::move(outcome));
  return render_default(std::move(outcome));
}

Json handle_request(const ToolServer& server, const Json& request) {
  return render_default(dispatch_request(server, request, McpProfile::Default));
}

std::optional<Json> handle_standard_request(const ToolServer& server, const Json& request) {
  return render_standard(dispatch_request(server, request, McpProfile::Standard));
}

}  // namespace vk
