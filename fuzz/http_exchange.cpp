// The HTTP-to-request mapping on arbitrary heads and bodies. The input is a
// head ("METHOD PATH" then "Name: value" lines) and a body after the first
// empty line. Invariants: every refusal carries a JSON-RPC error body with
// an integer code; a 202 has no body; a message passed on in the current era
// has a version header equal to its envelope's version.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "mcp/cancellation.hpp"
#include "transport_http/exchange.hpp"

namespace {

using vk::fuzz::require;

// A 202 must have an empty body, and statuses below 400 are not checked further. Any status of 400
// or above must have a body that is a JSON-RPC error object whose error.code is an integer.
void check_reply(const vk::http::Reply& reply) {
  if (reply.status == 202) {
    require(reply.body.empty(), "a 202 carries no body");
    return;
  }
  if (reply.status < 400) return;
  const auto body = vk::parse_json(reply.body);
  require(body.has_value(), "a refusal's body is JSON");
  require(body->is_object() && body->contains("error") && (*body)["jsonrpc"] == "2.0", "a refusal is JSON-RPC");
  require((*body)["error"]["code"].is_number_integer(), "a refusal's code is an integer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The head ends at the first blank line ("\n\n"). Without one, the whole input is head and the
  // body is empty.
  const auto split = input.find("\n\n");
  std::string_view head_text = input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  vk::http::RequestHead head;
  const auto first_end = head_text.find('\n');
  const std::string_view first = head_text.substr(0, first_end);
  // The first line is split at its first space, so "POST /mcp" gives method POST and path /mcp. A
  // line with no space becomes the method alone, and the path defaults to /mcp.
  const auto space = first.find(' ');
  head.method = std::string(first.substr(0, space));
  head.path = space == std::string_view::npos ? std::string("/mcp") : std::string(first.substr(space + 1));
  head_text = first_end == std::string_view::npos ? std::string_view() : head_text.substr(first_end + 1);
  while (!head_text.empty()) {
    const auto end = head_text.find('\n');
    const std::string_view line = head_text.substr(0, end);
    // Lines without a colon are dropped. The name is kept as written, while leading spaces are
    // trimmed from the value, so "Origin:  x" gives the value "x".
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    head_text = end == std::string_view::npos ? std::string_view() : head_text.substr(end + 1);
  }
  // The content length is set to the real body size, so the declared length always agrees with the
  // body handed to read_message.
  head.content_length = body.size();

  vk::http::HttpSettings settings;
  settings.host = "127.0.0.1";
  settings.max_body_bytes = 4096;
  settings.allowed_origins = {"https://app.example"};
  settings.allowed_hosts = {"mcp.example"};
  // Methods starting with P, such as POST or PUT, run with a token required and all others
  // without, so inputs reach both the token and the token-free paths.
  if (!head.method.empty() && head.method.front() == 'P') settings.tokens = {"secret"};

  const vk::http::HeadVerdict verdict = vk::http::screen_head(settings, 8080, head);
  if (verdict.reply) {
    check_reply(*verdict.reply);
    return 0;
  }
  // Whenever tokens are configured, a request not answered at the head stage must have produced a
  // token.
  require(settings.tokens.empty() || verdict.token.has_value(), "a request passed on presented a token");
  const auto message = vk::http::read_message(head, body);
  if (!message) {
    check_reply(message.error());
    return 0;
  }
  // Only current-era messages that carry a version in their envelope are held to the header rule;
  // a message without a version is not checked.
  if (message->current_era()) {
    if (const auto& version = message->request.era.version) {
      const std::string* header = head.header("MCP-Protocol-Version");
      require(header != nullptr && *header == *version, "the version header matches the envelope");
    }
  }
  (void)vk::cancelled_request_id(message->request);
  return 0;
}
