// Request lines through the real request loop over a server built from the
// real MCP surface, authority and validation, with an in-memory backend.
//
// The input is a stream of one or more lines. The loop must answer exactly the
// lines an independent reading of the stream says it should (non-blank,
// valid UTF-8, one JSON value each), in order, with the response that
// `handle_request` gives for that line, and stop with the right error at the
// first unreadable line. Every response line is a compact JSON-RPC object
// that reads back and carries the request's id.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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
#include "transport_stdio/server.hpp"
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

// Structure every response line must have.
void check_response(const std::string& line, const Json& request) {
  const auto response = vk::parse_json(line);
  require(response.has_value() && response->is_object(), "response line is not a JSON object");
  require(vk::to_json_text(*response) == line, "response line is not compact");
  const Json::object_t& members = response->get_ref<const Json::object_t&>();
  require(members.size() == 3 && members.contains("id") && members.contains("jsonrpc"), "response members wrong");
  require(members.at("jsonrpc") == "2.0", "response jsonrpc is not 2.0");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Server server = make_server();
  static int input = -1;
  static int output = -1;
  input = fresh_file(input);
  output = fresh_file(output);
  // The backend logs every call; keep the log from growing across runs.
  server.authority().backend().log->calls.clear();

  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  require(::write(input, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()), "memfd write");
  require(::lseek(input, 0, SEEK_SET) == 0, "memfd seek");

  const auto outcome = vk::serve_json_lines(server, input, output);
  const std::string written = read_all(output);

  // What the loop should have done, line by line.
  std::string expected;
  std::optional<std::string> stop;  // the message the loop must end with
  std::vector<Json> requests;
  std::size_t at = 0;
  while (at < stream.size() && !stop) {
    const std::size_t newline = stream.find('\n', at);
    const std::size_t next = newline == std::string_view::npos ? stream.size() : newline + 1;
    std::string_view line = stream.substr(at, (newline == std::string_view::npos ? stream.size() : newline) - at);
    at = next;
    if (!vk::is_valid_utf8(line)) {
      stop = "stream did not contain valid UTF-8";
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (vk::is_blank(line)) continue;
    auto request = vk::parse_json(line);
    if (!request) {
      stop = request.error().to_string();
      break;
    }
    vk::write_json(vk::handle_request(server, *request), expected);
    expected.push_back('\n');
    requests.push_back(std::move(*request));
  }

  if (stop) {
    require(!outcome.has_value(), "loop went on past an unreadable line");
    require(outcome.error().code == vk::ServerErrorCode::InvalidGatewayPayload, "loop ended with the wrong code");
    require(outcome.error().message == *stop, "loop ended with the wrong message");
  } else {
    require(outcome.has_value(), "loop failed on a readable stream");
  }
  require(written == expected, "loop's responses differ from the lines' responses");

  std::size_t line_start = 0;
  for (const Json& request : requests) {
    const std::size_t end = written.find('\n', line_start);
    check_response(written.substr(line_start, end - line_start), request);
    line_start = end + 1;
  }
  return 0;
}
