/*
 * Reads one parsed message into a Request record, serves it against a ToolServer and turns the
 * result into a RequestOutcome for a profile to render. Members are moved out of the message
 * rather than copied, and a tool call's arguments are moved again, so a Request's params must not
 * be read after serving. Only the standard profile checks the message shape, stays silent on
 * notifications, refuses era faults and filters tool names. Running out of memory is caught at
 * both dispatch entry points and answered as an Internal failure.
 */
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
#include "mcp/wire_errors.hpp"

namespace vk {
namespace {

struct MethodName {
  std::string_view name;
  Method method;
};

// method_named searches this table linearly; a name not in it yields nothing and is answered as
// not served.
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
  // Example: "" or a 129-character name is refused, while "my.tool-1" passes.
  if (name.empty() || name.size() > 128) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Leaves out of `tools` every tool whose name a host would refuse or that
// repeats a name listed before it, recording each in `omitted`.
void keep_portable_tools(std::vector<McpTool>& tools, std::vector<OmittedTool>& omitted) {
  // The views point at the names of entries in kept; the reserve stops push_back from
  // reallocating, which would leave those views pointing at freed strings.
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
      // The first tool with a given name is kept and every later one is dropped. Example: names a,
      // a, b keep a and b and omit the second a.
      omitted.push_back(OmittedTool{std::move(tool.name), reason});
      continue;
    }
    kept.push_back(std::move(tool));
    // The name is inserted from kept.back() because tool.name was just moved from.
    listed.insert(kept.back().name);
  }
  tools = std::move(kept);
}

// An empty optional equals neither method, so it gives false.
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

// Moves the member `key` out of `object`; an empty object when there is none.
Json take_member_or_empty_object(Json* object, const char* key) {
  // Missing or non-object params give {}, so a tools/call without params calls the tool with an
  // empty argument object.
  if (object != nullptr && object->is_object()) {
    auto& members = object->get_ref<Json::object_t&>();
    if (const auto it = members.find(key); it != members.end()) return std::move(it->second);
  }
  return Json::object();
}

Answer tool_method(const ToolServer& server, Method method, Json* params, McpProfile profile, RequestOutcome& outcome,
                   semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  const bool standard = profile == McpProfile::Standard;
  if (method == Method::ToolsList) {
    // We never hand out a cursor, so any cursor is one we did not issue.
    if (standard && params != nullptr && find_member(*params, "cursor") != nullptr) {
      return fail(FailureKind::BadParams,
                  ServerError(ServerErrorCode::InvalidGatewayPayload, "tools/list cursor was not issued by this server",
                              "$.params.cursor"));
    }
    auto tools = server.list_tools(trace, cancel);
    if (!tools) return fail(FailureKind::Internal, std::move(tools).error());
    // Filtering is standard-only; the default profile lists every tool the server returns.
    if (standard) keep_portable_tools(*tools, outcome.omitted_tools);
    return std::move(*tools);
  }
  // The request is read by now: its arguments are moved to the call, not copied.
  auto result = server.call_tool(outcome.tool ? *outcome.tool : std::string(),
                                 take_member_or_empty_object(params, "arguments"), trace, cancel);
  if (result) return std::move(*result);
  const FailureKind kind = tool_call_failure(result.error());
  return fail(kind, std::move(result).error());
}

Answer serve(const ToolServer& server, std::optional<Method> method, McpProfile profile, Json* params,
             RequestOutcome& outcome, semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  const bool standard = profile == McpProfile::Standard;
  const bool legacy = outcome.era == Era::Legacy;
  // An unknown method name reaches here with no Method.
  if (!method) return not_served();
  switch (*method) {
    case Method::ToolsList:
    case Method::ToolsCall: return tool_method(server, *method, params, profile, outcome, trace, cancel);
    case Method::RuntimeIdentity: return server.identity().to_json();
    case Method::VerifiedRequest: {
      Json no_params = Json::object();
      // open_verified_request needs a mutable object, so absent params are passed as a local empty
      // object.
      auto call = open_verified_request(server, params != nullptr ? *params : no_params);
      if (!call) return fail(FailureKind::BadParams, std::move(call).error());
      // call->params points into *params, and tool_method moves the inner arguments out of it.
      return tool_method(server, call->method, call->params, profile, outcome, trace, cancel);
    }
    case Method::Initialize:
      // initialize and ping are answered only for a standard, legacy-era request; every other case
      // breaks and is answered as not served.
      if (standard && legacy) return standard_initialize_result(params != nullptr ? *params : empty_object());
      break;
    case Method::Ping:
      if (standard && legacy) return Json::object();
      break;
    case Method::Discover:
      // The default profile does not serve server/discover.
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
  // Every case that breaks out of the switch is refused here.
  return not_served();
}

// What makes `request` no JSON-RPC 2.0 request (standard profile): an id
// that is no string, number or null, a version other than "2.0", params
// that are neither an object nor an array.
std::optional<ServerError> shape_fault(const Json& request) {
  // This is recorded for every message, but only the standard profile in dispatch_request acts on
  // it.
  if (const Json* id = find_member(request, "id");
      id != nullptr && !id->is_string() && !id->is_number() && !id->is_null()) {
    return ServerError(ServerErrorCode::InvalidGatewayPayload, "id must be a string, a number or null", "$.id");
  }
  const Json* version = find_member(request, "jsonrpc");
  // The comparison is between JSON values, so the number 2 or 2.0 fails just as a missing member
  // does.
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

std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server, Json& outer) {
  // A missing expected_identity is compared as null against the server's identity JSON.
  if (member_or(outer, "expected_identity", null_value()) != server.identity().to_json()) {
    return std::unexpected(
        ServerError(ServerErrorCode::InvalidRuntimeIdentity, "selected runtime identity does not match this gateway"));
  }
  // A non-string method or a non-tool inner method, such as "runtime/identity", ends in
  // TOOL_NOT_FOUND, so verified requests cannot nest.
  if (const std::string* name = string_member(outer, "method")) {
    if (const auto method = method_named(*name); is_tool_method(method)) {
      Json* params = nullptr;
      auto& members = outer.get_ref<Json::object_t&>();  // an object: it has a method
      if (const auto it = members.find("params"); it != members.end()) params = &it->second;
      // params points into outer, so outer must outlive the returned VerifiedCall.
      return VerifiedCall{*method, params};
    }
  }
  return std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "unsupported verified MCP method"));
}

Request read_request(Json message) {
  // What is left of the message goes without allocating, even once memory has run out.
  const JsonReleaseGuard release(message);
  Request request;
  // The shape is checked first, while id, jsonrpc and params are still in the message and have not
  // been moved out.
  request.shape_fault = shape_fault(message);
  // A non-object message leaves the defaults: a notification with no method, which the standard
  // profile still answers as InvalidRequest.
  if (!message.is_object()) return request;
  auto& members = message.get_ref<Json::object_t&>();
  if (const auto id = members.find("id"); id != members.end()) {
    request.id = std::move(id->second);
    // An "id" of null still marks a request that expects an answer, because only a missing member
    // makes a notification.
    request.notification = false;
  }
  if (const auto method = members.find("method"); method != members.end() && method->second.is_string()) {
    request.method_name = std::move(method->second.get_ref<std::string&>());
    request.method = method_named(*request.method_name);
  }
  if (const auto params = members.find("params"); params != members.end()) {
    request.params = std::move(params->second);
    request.has_params = true;
  }
  const Json* params = request.has_params ? &request.params : nullptr;
  // Era is classified from the params already moved into the record.
  request.era = classify_era(params);

  // The tool layer's method, looking through a verified request.
  request.tool_method = request.method;
  if (request.method == Method::VerifiedRequest && params != nullptr) {
    const std::string* inner_name = string_member(*params, "method");
    request.tool_method = inner_name != nullptr ? method_named(*inner_name) : std::nullopt;
    // From here params means the inner params; it is null when the inner call has none, and the
    // tool name is looked up there.
    params = find_member(*params, "params");
  }
  // Any method other than tools/list or tools/call clears tool_method. Example: a verified request
  // whose inner method is runtime/identity leaves it empty.
  if (!is_tool_method(request.tool_method)) request.tool_method.reset();
  // tool is set for every tool call, "" when params.name is missing or not a string, and stays
  // empty for any other method.
  if (request.tool_method == Method::ToolsCall) {
    const std::string* tool = params != nullptr ? string_member(*params, "name") : nullptr;
    request.tool_named = tool != nullptr;
    request.tool = tool != nullptr ? *tool : std::string();
  }
  return request;
}

RequestOutcome dispatch_request(const ToolServer& server, Request request, McpProfile profile,
                                semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  RequestOutcome outcome;
  try {
    // The record's members are copied into the outcome first, so the outcome keeps them even if
    // serving throws bad_alloc.
    outcome.id = std::move(request.id);
    outcome.notification = request.notification;
    outcome.method = std::move(request.method_name);
    outcome.tool_method = request.tool_method.has_value();
    outcome.tool = std::move(request.tool);

    if (profile == McpProfile::Standard) {
      // An id that is no string, number or null cannot be answered to.
      if (!outcome.id.is_string() && !outcome.id.is_number() && !outcome.id.is_null()) outcome.id = nullptr;
      // This check runs before the notification check, so a message without a string method gets
      // an error answer even when it has no id.
      if (!outcome.method) {
        outcome.answer =
            fail(FailureKind::InvalidRequest,
                 ServerError(ServerErrorCode::InvalidGatewayPayload, "request must be an object with a string method"));
        return outcome;
      }
      if (request.shape_fault) {
        outcome.answer = fail(FailureKind::InvalidRequest, std::move(*request.shape_fault));
        return outcome;
      }
      // A notification: nothing to answer, and nothing we act on.
      if (outcome.notification) return outcome;
      if (request.era.fault) {
        // The failure kind comes from classify_era: BadEnvelope or UnsupportedVersion.
        outcome.answer = std::unexpected(std::move(*request.era.fault));
        return outcome;
      }
      // In the default profile the outcome keeps Era::Legacy whatever params._meta claims.
      outcome.era = request.era.era;
    }
    // In the default profile, notifications and messages with shape faults are still served.
    outcome.answer =
        serve(server, request.method, profile, request.has_params ? &request.params : nullptr, outcome, trace, cancel);
  } catch (const std::bad_alloc&) {
    // Any members already moved into outcome stay, so the error can still be answered with the
    // request's id.
    outcome.answer = fail(FailureKind::Internal, ServerError(ServerErrorCode::OsFailure, os_error_text(ENOMEM)));
  }
  return outcome;
}

RequestOutcome dispatch_request(const ToolServer& server, const Json& request, McpProfile profile,
                                semantic_authority::RequestTrace* trace, const CancelWatch* cancel) {
  try {
    // read_request takes its message by value, so the copy made here may itself throw; the outcome
    // built below then has a null id.
    return dispatch_request(server, read_request(request), profile, trace, cancel);
  } catch (const std::bad_alloc&) {
    RequestOutcome outcome;
    outcome.answer = fail(FailureKind::Internal, ServerError(ServerErrorCode::OsFailure, os_error_text(ENOMEM)));
    return outcome;
  }
}

std::optional<Json> render(RequestOutcome outcome, McpProfile profile) {
  // A cancelled request, or one that was not acted on, gets no response in either profile.
  if (!outcome.answer || outcome.cancelled) return std::nullopt;
  if (profile == McpProfile::Standard) return render_standard(std::move(outcome));
  return render_default(std::move(outcome));
}

Json handle_request(const ToolServer& server, const Json& request) {
  // handle_request and handle_standard_request call the renderers directly, without render's
  // checks for an empty or cancelled outcome, and pass no trace or cancel watch.
  return render_default(dispatch_request(server, request, McpProfile::Default));
}

std::optional<Json> handle_standard_request(const ToolServer& server, const Json& request) {
  return render_standard(dispatch_request(server, request, McpProfile::Standard));
}

}  // namespace vk
