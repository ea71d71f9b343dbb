#include "transport_http/exchange.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "mcp/render_default.hpp"
#include "mcp/request_members.hpp"
#include "mcp/render_standard.hpp"
#include "mcp/wire_errors.hpp"

namespace vk::http {
namespace {

// The id a refusal of `request` names: its id when that is a string or a number.
Json refusal_id(const Request& request) {
  return request.id.is_string() || request.id.is_number() ? request.id : Json(nullptr);
}

Reply header_refusal(const Request& request, HeaderFault fault) {
  const HeaderFaultWire wire = header_fault_wire(fault.kind);
  if (!wire.detailed) return refusal(wire.status, wire.json_rpc, std::move(fault.message), refusal_id(request));
  Reply reply = answered(wire.status, {});
  write_json(response_with(refusal_id(request), "error",
                           standard_error(wire.json_rpc, ServerError(ServerErrorCode::InvalidGatewayPayload,
                                                                     std::move(fault.message), std::move(fault.path)))),
             reply.body);
  return reply;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; nothing when malformed.
std::optional<std::string> base64_decoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      if (padding != 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace

std::optional<Reply> framing_fault(const RequestHead& head) {
  if (auto fault = unsafe_framing(head)) return fault;
  for (const std::string_view name : {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"}) {
    if (head.count(name) < 2) continue;
    const bool current_era = std::ranges::any_of(head.headers, [](const auto& field) {
      return ascii_lowercase(field.first) == "mcp-protocol-version" && is_current_version(field.second);
    });
    return refusal(400, repeated_header_code(current_era),
                   "Bad Request: the " + std::string(name) + " header is given more than once");
  }
  return std::nullopt;
}

std::optional<std::string> decoded_header_value(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  if (value.size() < kPrefix.size() + kSuffix.size() || !value.starts_with(kPrefix) || !value.ends_with(kSuffix)) {
    return std::string(value);
  }
  return base64_decoded(value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
}

std::expected<Message, Reply> read_message(const RequestHead& head, std::string_view body) {
  if (!is_valid_utf8(body)) {
    Reply reply = answered(400, {});
    write_json(standard_parse_error_response(
                   ServerError(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8")),
               reply.body);
    return std::unexpected(std::move(reply));
  }
  auto parsed = parse_json(body);
  if (!parsed) {
    Reply reply = answered(400, {});
    write_json(
        standard_parse_error_response(ServerError(ServerErrorCode::InvalidGatewayPayload, parsed.error().to_string())),
        reply.body);
    return std::unexpected(std::move(reply));
  }
  const Json& body_message = *parsed;
  if (body_message.is_array()) {
    return std::unexpected(refusal(400, JsonRpcErrorCode::InvalidRequest,
                                   "Invalid Request: batches are not served; send one message per request"));
  }
  // A client's answer to a request of ours: we send none, so nothing to do.
  if (body_message.is_object() && find_member(body_message, "method") == nullptr &&
      find_member(body_message, "id") != nullptr &&
      (find_member(body_message, "result") != nullptr || find_member(body_message, "error") != nullptr)) {
    return std::unexpected(answered(202, {}));
  }
  Message message{read_request(std::move(*parsed))};
  const Request& request = message.request;
  ProtocolHeaders headers{head.header("MCP-Protocol-Version"), head.header("Mcp-Method"), std::nullopt};
  const bool tool_call = request.method == Method::ToolsCall && request.tool_named;
  if (tool_call) {
    if (const std::string* name = head.header("Mcp-Name")) headers.name = decoded_header_value(*name);
  }
  if (auto fault = header_fault(headers, request.era, request.method_name ? &*request.method_name : nullptr,
                                tool_call ? &*request.tool : nullptr)) {
    return std::unexpected(header_refusal(request, std::move(*fault)));
  }
  return message;
}

Reply reply_for(RequestOutcome outcome) {
  const int status = outcome.answer && !*outcome.answer ? http_status(outcome.answer->error().kind, outcome.era) : 200;
  auto response = write_standard_response(std::move(outcome));
  if (!response) return answered(202, {});
  return answered(status, std::move(*response));
}

Reply reply_for(ServedAnswer answer) {
  if (!answer.text) return answered(202, {});
  return answered(answer.status, std::move(*answer.text));
}

std::optional<std::string> session_of(const RequestHead& head) {
  const std::string* value = head.header("Mcp-Session-Id");
  if (value == nullptr || head.count("Mcp-Session-Id") != 1 || value->empty() || value->size() > kMaxSessionIdLength ||
      !std::ranges::all_of(*value, [](char c) { return c >= '!' && c <= '~'; })) {
    return std::nullopt;
  }
  return *value;
}

Reply cancelled_reply(const RequestHead& head) {
  const std::string* accept = head.header("Accept");
  if (accept != nullptr && !accept_names(*accept, {"text/event-stream", "text/*", "*/*"})) return answered(202, {});
  Reply reply = answered(200, {});
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  return reply;
}

}  // namespace vk::http
