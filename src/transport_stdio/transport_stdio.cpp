#include "transport_stdio/transport_stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "transport_stdio/request_log.hpp"
#include "transport_stdio/request_members.hpp"
#include "transport_stdio/standard_profile.hpp"

namespace vk {
namespace {

Json success(Json id, Json result) {
  Json response = Json::object();
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return response;
}

Json failure(Json id, const ServerError& error) {
  Json response = Json::object();
  response["error"] = error.to_json();
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

// The result of "tools/list" or "tools/call" with the given params, or the
// error to answer with.
std::expected<Json, ServerError> tool_method(const ToolServer& server, std::string_view method, const Json& params) {
  if (method == "tools/list") {
    auto tools = server.list_tools();
    if (!tools) return std::unexpected(std::move(tools).error());
    Json list = Json::array();
    for (McpTool& tool : *tools) list.push_back(std::move(tool).to_json());
    Json result = Json::object();
    result["tools"] = std::move(list);
    return result;
  }
  const Json& name = member_or(params, "name", null_value());
  Json arguments = member_or(params, "arguments", empty_object());
  auto result = server.call_tool(name.is_string() ? name.get<std::string>() : std::string(), std::move(arguments));
  if (!result) return std::unexpected(std::move(result).error());
  return semantic_authority::to_json(*result);
}

std::expected<Json, ServerError> verified_request(const ToolServer& server, const Json& outer) {
  auto call = open_verified_request(server, outer);
  if (!call) return std::unexpected(std::move(call).error());
  return tool_method(server, call->method, call->params);
}

// The answer to a request whose handling ran out of memory: an error
// response in the profile's shape, with the request's id.
Json out_of_memory_response(const Json& request, McpProfile profile) {
  const ServerError error(ServerErrorCode::AuthorityError, os_error_text(ENOMEM));
  Json id = member_or(request, "id", null_value());
  if (profile != McpProfile::Standard) return failure(std::move(id), error);
  Json response = Json::object();
  response["error"] = standard_error(JsonRpcErrorCode::InternalError, error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

}  // namespace

std::expected<VerifiedCall, ServerError> open_verified_request(const ToolServer& server, const Json& outer) {
  if (member_or(outer, "expected_identity", null_value()) != server.identity().to_json()) {
    return std::unexpected(
        ServerError(ServerErrorCode::InvalidRuntimeIdentity, "selected runtime identity does not match this gateway"));
  }
  const Json& method = member_or(outer, "method", null_value());
  if (method.is_string()) {
    const auto& name = method.get_ref<const std::string&>();
    if (name == "tools/list" || name == "tools/call") {
      return VerifiedCall{name, member_or(outer, "params", empty_object())};
    }
  }
  return std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "unsupported verified MCP method"));
}

Json handle_request(const ToolServer& server, const Json& request) {
  Json id = member_or(request, "id", null_value());
  const Json& method = member_or(request, "method", null_value());
  const std::string_view name = method.is_string() ? std::string_view(method.get_ref<const std::string&>()) : "";

  std::expected<Json, ServerError> result =
      std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "unsupported MCP method"));
  if (method.is_string()) {
    const Json& params = member_or(request, "params", empty_object());
    if (name == "tools/list" || name == "tools/call") {
      result = tool_method(server, name, params);
    } else if (name == "runtime/identity") {
      result = server.identity().to_json();
    } else if (name == "runtime/verified-request") {
      result = verified_request(server, params);
    }
  }
  if (!result) return failure(std::move(id), result.error());
  return success(std::move(id), std::move(*result));
}

std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output, McpProfile profile,
                                                  RequestLog* log) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;       // bytes read; [begin, size) not yet consumed
  std::size_t begin = 0;
  std::size_t scanned = 0;  // bytes from `begin` known to hold no line feed
  std::string response;
  bool at_eof = false;

  while (true) {
    const auto newline = buffer.find('\n', begin + scanned);
    if (newline == std::string::npos && !at_eof) {
      buffer.erase(0, begin);
      begin = 0;
      scanned = buffer.size();
      const std::size_t old_size = buffer.size();
      buffer.resize(old_size + kChunk);
      const ssize_t n = retry_on_interrupt([&] { return ::read(input, buffer.data() + old_size, kChunk); });
      if (n < 0) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload, os_error_text(error)));
      }
      buffer.resize(old_size + static_cast<std::size_t>(n));
      if (n == 0) at_eof = true;
      continue;
    }
    // A last line without a line feed is still a line.
    const std::size_t line_end = newline == std::string::npos ? buffer.size() : newline;
    if (line_end == begin && newline == std::string::npos) return {};
    const std::size_t next = newline == std::string::npos ? buffer.size() : newline + 1;

    std::string_view line(buffer.data() + begin, line_end - begin);
    // The answer to this line, if it gets one.
    std::optional<Json> reply;
    bool logged = false;  // a request was read and the log has begun its line
    if (!is_valid_utf8(std::string_view(buffer.data() + begin, next - begin))) {
      ServerError unreadable(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8");
      if (profile != McpProfile::Standard) return std::unexpected(std::move(unreadable));
      reply = standard_parse_error_response(unreadable);
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        Json request;
        // The request goes without allocating, even once memory has run out.
        const JsonReleaseGuard release(request);
        std::expected<void, JsonError> read;
        try {
          auto parsed = parse_json(line);
          if (parsed) {
            request = std::move(*parsed);
          } else {
            read = std::unexpected(std::move(parsed).error());
          }
        } catch (const std::bad_alloc&) {
          // What the reader had built is let go by now; without the standard
          // profile, main reports the failure.
          if (profile != McpProfile::Standard) throw;
          reply = out_of_memory_response(null_value(), profile);
        }
        if (reply) {
          // Memory ran out while reading: answered above.
        } else if (!read) {
          ServerError malformed(ServerErrorCode::InvalidGatewayPayload, read.error().to_string());
          if (profile != McpProfile::Standard) return std::unexpected(std::move(malformed));
          reply = standard_parse_error_response(malformed);
        } else {
          if (log != nullptr) {
            log->begin(request);
            logged = true;
          }
          try {
            reply = profile == McpProfile::Standard ? handle_standard_request(server, request)
                                                    : std::optional(handle_request(server, request));
          } catch (const std::bad_alloc&) {
            reply = out_of_memory_response(request, profile);
          }
        }
      }
    }

    if (reply) {
      response.clear();
      write_json(*reply, response);
      response.push_back('\n');
      if (!write_all(output, response)) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::AuthorityError, os_error_text(error)));
      }
    }
    if (logged) log->finish(reply ? &*reply : nullptr);
    begin = next;
    scanned = 0;
  }
}

}  // namespace vk
