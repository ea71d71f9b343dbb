// Request lines through the real request loop over a server built from the
// real MCP surface, authority and validation, with an in-memory backend, in
// either profile.
//
// The first byte picks the profile (odd: standard, even: default; the seeds
// use 's' and 'd'); the rest is a stream of one or more lines. The loop must
// answer exactly the lines an independent reading of the stream says it
// should, in order, with the response the profile's handler gives for that
// line. Every response line is a compact JSON-RPC object that reads back and
// carries the request's id.
//
// Default profile: every non-blank line that is valid UTF-8 and one JSON value
// is answered, even without an id, and the loop stops with the right error at
// the first line that is not.
//
// Standard profile: the loop never stops on a line. A line that is not valid
// UTF-8 or not JSON is answered with -32700 and id null; a well-shaped
// request without an id (a notification) gets no answer and reaches no tool;
// anything but an object with a string method shaped as JSON-RPC 2.0 asks is
// -32600 (with id null when the id is the fault); a method the server does not
// know is -32601 unless its envelope is refused first; every error carries an
// integer code and our code text in data, but for an unsupported protocol
// version (-32022), which names what was asked and what is served.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "semantic_authority/authority.hpp"
#include "support/fake_backend.hpp"
#include "gateway/tool_server.hpp"
#include "mcp/cancellation.hpp"
#include "mcp/render_standard.hpp"
#include "transport_stdio/transport_stdio.hpp"

using vk::Json;
using vk::fuzz::require;
namespace sa = vk::semantic_authority;
using Server = vk::ServiceMcpServer<sa::BackendSemanticAuthority<vk::testing_support::FakeBackend>>;

namespace {

// A catalogue of two tools; calls resolve to "echo", which takes a required
// input "text" and an optional parameter "mode".
Server make_server() {
  vk::testing_support::FakeBackend backend;
  const sa::ServiceInterface interface {
    {{"text", "json", true, sa::ArgumentRole::Input}}, {{"mode", "json", false, sa::ArgumentRole::Parameter}},
        {{"result", "json", false, sa::ArgumentRole::Output}},
  };
  backend.resolved = sa::ResolvedServiceOperation{
      "urn:op:echo", "echo", "urn:cap:echo", interface, {"PythonFunctionExecutorV1", "tools.echo", "run"}};
  backend.result = sa::ToolResult{Json{{"ok", true}, {"outputs", Json::array()}}, false, {{"tool_name", "echo"}}};
  backend.operations = std::vector<sa::ServiceOperationRecord>{
      {"urn:op:echo", {"echo", "Echoes its input", Json{{"type", "object"}}, "Echo", std::nullopt}},
      {"urn:op:time", {"time", "Tells the time", Json::object(), std::nullopt, Json::array()}},
  };
  auto identity = vk::RuntimeIdentity::create("development", "development", "1.0.0", std::nullopt, "rev-1");
  require(identity.has_value(), "sample identity refused");
  return Server(sa::BackendSemanticAuthority(std::move(backend)), std::move(*identity));
}

// An anonymous in-memory file, emptied.
int fresh_file(int fd) {
  if (fd < 0) fd = ::memfd_create("fuzz", 0);
  require(fd >= 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "memfd unavailable");
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The members of a response line, which every profile writes as one compact
// JSON object of "id", "jsonrpc" ("2.0") and a result or an error.
Json::object_t response_members(const std::string& line) {
  auto response = vk::parse_json(line);
  require(response.has_value() && response->is_object(), "response line is not a JSON object");
  require(vk::to_json_text(*response) == line, "response line is not compact");
  Json::object_t members = std::move(response->get_ref<Json::object_t&>());
  require(members.size() == 3 && members.contains("id") && members.contains("jsonrpc"), "response members wrong");
  require(members.at("jsonrpc") == "2.0", "response jsonrpc is not 2.0");
  return members;
}

// Structure every default-profile response line must have.
void check_default_response(const std::string& line, const Json& request) {
  const Json::object_t members = response_members(line);
  const Json id = request.is_object() && request.contains("id") ? request.at("id") : Json();
  require(members.at("id") == id, "response id differs from the request's");
  if (members.contains("result")) return;
  require(members.contains("error"), "response has neither result nor error");
  const Json& error = members.at("error");
  require(error.is_object() && error.size() == 3 && error.contains("code") && error.contains("message") &&
              error.contains("path"),
          "error object members wrong");
  require(error.at("code").is_string() && error.at("message").is_string() &&
              (error.at("path").is_null() || error.at("path").is_string()),
          "error object member types wrong");
}

// The methods the server knows; any other is -32601 in the standard profile.
bool is_known_method(const std::string& name) {
  constexpr std::string_view kKnown[] = {"tools/list", "tools/call", "runtime/identity", "runtime/verified-request",
                                         "initialize", "ping",       "server/discover"};
  return std::ranges::find(kKnown, name) != std::end(kKnown);
}

// Whether `request` is shaped as JSON-RPC 2.0 asks: version "2.0", an id (if
// any) that is a string, number or null, params (if any) an object or array.
bool well_shaped(const Json& request) {
  if (!request.is_object() || !request.contains("jsonrpc") || request.at("jsonrpc") != "2.0") return false;
  if (request.contains("id")) {
    const Json& id = request.at("id");
    if (!id.is_string() && !id.is_number() && !id.is_null()) return false;
  }
  return !request.contains("params") || request.at("params").is_object() || request.at("params").is_array();
}

// Whether `id` can be echoed in an answer.
bool answerable_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

// Structure every standard-profile response line must have; `request` is
// nothing for a line that could not be read.
void check_standard_response(const std::string& line, const std::optional<Json>& request) {
  const Json::object_t members = response_members(line);
  Json id = request && request->is_object() && request->contains("id") ? request->at("id") : Json();
  if (!answerable_id(id)) id = nullptr;
  require(members.at("id") == id, "response id differs from the request's");

  const bool has_method =
      request && request->is_object() && request->contains("method") && request->at("method").is_string();
  if (members.contains("result")) {
    require(has_method && well_shaped(*request), "a line that is not a well-shaped request got a result");
    require(members.at("result").is_object(), "result is not an object");
    return;
  }
  require(members.contains("error"), "response has neither result nor error");
  const Json& error = members.at("error");
  require(error.is_object() && error.size() == 3 && error.contains("code") && error.contains("message") &&
              error.contains("data"),
          "error object members wrong");
  require(error.at("code").is_number_integer() && error.at("message").is_string(), "error object member types wrong");
  const Json& data = error.at("data");
  const auto code = error.at("code").get<int>();
  if (code == -32022) {
    // An unsupported protocol version names what was asked and what is served.
    require(has_method && data.is_object() && data.size() == 2 && data.contains("requested") &&
                data.contains("supported") && data.at("supported") == Json::parse(R"(["2026-07-28"])"),
            "unsupported-version error data wrong");
    return;
  }
  require(data.is_object() && data.size() == 2 && data.contains("code") && data.contains("path") &&
              data.at("code").is_string() && (data.at("path").is_null() || data.at("path").is_string()),
          "error data members wrong");
  if (!request) {
    require(code == -32700 && data.at("code") == "INVALID_GATEWAY_PAYLOAD", "unreadable line is not a parse error");
  } else if (!has_method || !well_shaped(*request)) {
    require(code == -32600, "a request without a string method, or not shaped as JSON-RPC 2.0, is not invalid");
  } else if (!is_known_method(request->at("method").get<std::string>())) {
    // A malformed envelope is refused before the method is looked at.
    require(code == -32601 || code == -32602, "an unknown method is not method-not-found");
  } else {
    // A known method is served unless its era has none (-32601), or its params
    // (the envelope among them) or the server fail it.
    require(code == -32601 || code == -32602 || code == -32603, "a known method failed with the wrong code");
  }
}

// Whether a complete line of `rest` is a cancellation naming `id`.
bool cancelled_later(std::string_view rest, const Json& id) {
  for (std::size_t newline; (newline = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(newline + 1)) {
    if (auto message = vk::parse_json(rest.substr(0, newline)); message && vk::cancels(*message, id)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Server server = make_server();
  static int input = -1;
  static int output = -1;
  input = fresh_file(input);
  output = fresh_file(output);
  // The backend logs every call; keep the log from growing across runs.
  std::vector<std::string>& backend_calls = server.authority().backend().log->calls;
  backend_calls.clear();

  const bool standard = (data[0] & 1U) != 0;
  const vk::McpProfile profile = standard ? vk::McpProfile::Standard : vk::McpProfile::Default;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  require(::write(input, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()), "memfd write");
  require(::lseek(input, 0, SEEK_SET) == 0, "memfd seek");

  const auto outcome = vk::serve_json_lines(server, input, output, profile);
  const std::string written = read_all(output);

  // What the loop should have done, line by line: each answered line with the
  // request it answers (nothing for a line that could not be read).
  std::string expected;
  std::optional<std::string> stop;  // the message the default loop must end with
  std::vector<std::optional<Json>> answered;
  const auto answer = [&](const Json& response, std::optional<Json> request) {
    vk::write_json(response, expected);
    expected.push_back('\n');
    answered.push_back(std::move(request));
  };
  const auto unreadable = [&](std::string message) {
    if (!standard) {
      stop = std::move(message);
      return;
    }
    answer(vk::standard_parse_error_response(vk::ServerError(vk::ServerErrorCode::InvalidGatewayPayload, message)),
           std::nullopt);
  };
  std::size_t at = 0;
  while (at < stream.size() && !stop) {
    const std::size_t newline = stream.find('\n', at);
    const std::size_t next = newline == std::string_view::npos ? stream.size() : newline + 1;
    std::string_view line = stream.substr(at, (newline == std::string_view::npos ? stream.size() : newline) - at);
    at = next;
    if (!vk::is_valid_utf8(line)) {
      unreadable("stream did not contain valid UTF-8");
      continue;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (vk::is_blank(line)) continue;
    auto request = vk::parse_json(line);
    if (!request) {
      unreadable(request.error().to_string());
      continue;
    }
    if (!standard) {
      answer(vk::handle_request(server, *request), std::move(*request));
      continue;
    }
    // A request with an id is cancelled, and left unanswered, by a
    // cancellation naming it on any complete line after it: the loop reads
    // the whole input ahead while the request runs.
    if (request->is_object() && request->contains("id") && cancelled_later(stream.substr(at), request->at("id"))) {
      continue;
    }
    const std::size_t calls_before = backend_calls.size();
    const auto response = vk::handle_standard_request(server, *request);
    const bool notification = request->is_object() && request->contains("method") &&
                              request->at("method").is_string() && !request->contains("id") && well_shaped(*request);
    require(response.has_value() != notification, "a notification was answered, or a request was not");
    if (notification) require(backend_calls.size() == calls_before, "a notification reached the backend");
    if (response) answer(*response, std::move(*request));
  }

  if (stop) {
    require(!outcome.has_value(), "loop went on past an unreadable line");
    require(outcome.error().code == vk::ServerErrorCode::InvalidGatewayPayload, "loop ended with the wrong code");
    require(outcome.error().message == *stop, "loop ended with the wrong message");
  } else {
    require(outcome.has_value(), "loop failed on a stream it should have served to the end");
  }
  require(written == expected, "loop's responses differ from the lines' responses");

  std::size_t line_start = 0;
  for (const std::optional<Json>& request : answered) {
    const std::size_t end = written.find('\n', line_start);
    const std::string line = written.substr(line_start, end - line_start);
    if (standard) {
      check_standard_response(line, request);
    } else {
      check_default_response(line, *request);
    }
    line_start = end + 1;
  }
  return 0;
}
