/*
 * Turns an HTTP request's head and body into a JSON-RPC message for the dispatcher, or into the
 * Reply that refuses it, and turns a finished outcome back into a Reply. read_message checks
 * UTF-8, parses, and refuses batches and client responses. It then sorts the message into the
 * legacy or current era by whether params._meta carries the version key, and holds the
 * MCP-Protocol-Version, Mcp-Method and Mcp-Name headers to the body. The remaining helpers read
 * the Mcp-Session-Id header, recognise notifications/cancelled messages and answer cancelled
 * requests.
 */
#include "transport_http/exchange.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "mcp/render_default.hpp"
#include "mcp/request_members.hpp"
#include "mcp/render_standard.hpp"

namespace vk::http {
namespace {

// Server-defined JSON-RPC error code for a header that disagrees with the body or is repeated. It
// is used only when the request is taken for the current era.
constexpr int kHeaderMismatch = -32020;

// Only string and number ids are echoed back; any other id, or none, yields null in the error
// response.
Json request_id(const Json& message) {
  const Json& id = member_or(message, "id", null_value());
  return id.is_string() || id.is_number() ? id : Json(nullptr);
}

Reply header_mismatch(const Json& message, std::string text) {
  return refusal(400, kHeaderMismatch, std::move(text), request_id(message));
}

// Wraps the text as an InvalidGatewayPayload ServerError, optionally pointing at a JSON path such
// as "$.params._meta". It is rendered as a standard error response that carries the message's id.
Reply standard_refusal(int status, JsonRpcErrorCode code, const Json& message, std::string text,
                       std::optional<std::string> path = {}) {
  Reply reply;
  reply.status = status;
  write_json(response_with(request_id(message), "error",
                           standard_error(code, ServerError(ServerErrorCode::InvalidGatewayPayload, std::move(text),
                                                            std::move(path)))),
             reply.body);
  return reply;
}

// Maps 'A'-'Z' to 0-25, 'a'-'z' to 26-51 and digits to 52-61; for example, 'a' gives 26. Any other
// character, '=' and the URL-safe '-' and '_' included, gives -1.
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
  // Only whole four-character groups are accepted, so unpadded input such as "YQ" is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' counts as padding only in the last group and only in its last two places. Once padding
      // starts, any later character other than '=' fails. For example, "YQ==" has two pads and
      // yields one byte.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      if (padding != 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Each group packs four 6-bit values into 24 bits, emitted high byte first. One pad drops the
    // low byte and two also drop the middle byte: "YQ==" gives 0x610000 and so the single byte
    // 0x61.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace

// A fault from unsafe_framing takes precedence. After that, the first of the three MCP headers
// that is sent twice is refused. The code is kHeaderMismatch when any MCP-Protocol-Version value
// is a current version, the header name being matched case-insensitively, and InvalidRequest
// otherwise.
std::optional<Reply> framing_fault(const RequestHead& head) {
  if (auto fault = unsafe_framing(head)) return fault;
  for (const std::string_view name : {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"}) {
    if (head.count(name) < 2) continue;
    const bool current_era = std::ranges::any_of(head.headers, [](const auto& field) {
      return ascii_lowercase(field.first) == "mcp-protocol-version" &&
             std::ranges::find(kCurrentProtocolVersions, field.second) != std::end(kCurrentProtocolVersions);
    });
    return refusal(400, current_era ? kHeaderMismatch : static_cast<int>(JsonRpcErrorCode::InvalidRequest),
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
  // UTF-8 is checked before parsing, so invalid bytes get their own parse-error message rather
  // than the parser's.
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
  Message message{std::move(*parsed)};
  const Json& request = message.request;
  if (request.is_array()) {
    return std::unexpected(refusal(400, static_cast<int>(JsonRpcErrorCode::InvalidRequest),
                                   "Invalid Request: batches are not served; send one message per request"));
  }
  // A client's answer to a request of ours: we send none, so nothing to do.
  if (request.is_object() && find_member(request, "method") == nullptr && find_member(request, "id") != nullptr &&
      (find_member(request, "result") != nullptr || find_member(request, "error") != nullptr)) {
    // 202 with no body: the client's answer is accepted and nothing is dispatched.
    return std::unexpected(answered(202, {}));
  }

  const std::string* version_header = head.header("MCP-Protocol-Version");
  const Json* params = find_member(request, "params");
  const Json* meta = params != nullptr ? find_member(*params, "_meta") : nullptr;
  const Json* version = meta != nullptr ? find_member(*meta, kProtocolVersionKey) : nullptr;
  // With no version in _meta the message is legacy. It is accepted when there is no header or the
  // header is a standard version. It is refused with InvalidParams when the header names a current
  // version, and as an unsupported header otherwise.
  if (version == nullptr) {
    // The legacy revisions: a client that sends no version header is taken
    // for 2025-03-26.
    if (version_header == nullptr ||
        std::ranges::find(kStandardProtocolVersions, *version_header) != std::end(kStandardProtocolVersions)) {
      return message;
    }
    if (std::ranges::find(kCurrentProtocolVersions, *version_header) != std::end(kCurrentProtocolVersions)) {
      return std::unexpected(standard_refusal(
          400, JsonRpcErrorCode::InvalidParams, request,
          std::string("params._meta must carry ") + kProtocolVersionKey + " with the MCP-Protocol-Version header",
          "$.params._meta"));
    }
    return std::unexpected(refusal(400, static_cast<int>(JsonRpcErrorCode::InvalidRequest),
                                   "Bad Request: unsupported MCP-Protocol-Version header", request_id(request)));
  }
  message.current_era = true;
  // A malformed envelope is the dispatcher's to refuse.
  if (!version->is_string()) return message;
  // The header must equal the _meta version exactly, and a missing header also fails. A non-string
  // version was already passed through above.
  if (version_header == nullptr || *version_header != version->get_ref<const std::string&>()) {
    return std::unexpected(header_mismatch(
        request, "MCP-Protocol-Version header must equal params._meta[\"" + std::string(kProtocolVersionKey) + "\"]"));
  }
  const Json* method = find_member(request, "method");
  // Mcp-Method is compared only when method is a string; a missing or non-string method is left to
  // the dispatcher.
  if (method != nullptr && method->is_string()) {
    const std::string* method_header = head.header("Mcp-Method");
    if (method_header == nullptr || *method_header != method->get_ref<const std::string&>()) {
      return std::unexpected(header_mismatch(request, "Mcp-Method header must equal the method"));
    }
    if (method->get_ref<const std::string&>() == "tools/call") {
      // params is non-null here because the version was found in params._meta. Mcp-Name may arrive
      // base64-wrapped, and a missing, undecodable or different header is refused only when
      // params.name is a string.
      const Json* name = find_member(*params, "name");
      const std::string* name_header = head.header("Mcp-Name");
      const auto decoded = name_header != nullptr ? decoded_header_value(*name_header) : std::nullopt;
      if (name != nullptr && name->is_string() && (!decoded || *decoded != name->get_ref<const std::string&>())) {
        return std::unexpected(header_mismatch(request, "Mcp-Name header must equal params.name"));
      }
    }
  }
  return message;
}

// The status follows the failure kind. Envelope faults get 400, and an unserved method gets 404 in
// the current era but 200 in the legacy one. Parameter, internal and tool failures stay 200 with
// the error in the body. When write_standard_response renders nothing, the reply is 202 with no
// body.
Reply reply_for(RequestOutcome outcome) {
  int status = 200;
  if (outcome.answer && !*outcome.answer) {
    switch (outcome.answer->error().kind) {
      case FailureKind::InvalidRequest:
      case FailureKind::UnsupportedVersion:
      case FailureKind::BadEnvelope: status = 400; break;
      case FailureKind::MethodNotServed: status = outcome.era == Era::Current ? 404 : 200; break;
      case FailureKind::BadParams:
      case FailureKind::Internal:
      case FailureKind::ToolFailure: break;
    }
  }
  auto response = write_standard_response(std::move(outcome));
  if (!response) return answered(202, {});
  return answered(status, std::move(*response));
}

// Exactly one Mcp-Session-Id header of 1 to kMaxSessionIdLength visible ASCII characters ('!' to
// '~', so no space) is accepted. A repeated, empty, overlong or otherwise malformed header counts
// as no session.
std::optional<std::string> session_of(const RequestHead& head) {
  const std::string* value = head.header("Mcp-Session-Id");
  if (value == nullptr || head.count("Mcp-Session-Id") != 1 || value->empty() || value->size() > kMaxSessionIdLength ||
      !std::ranges::all_of(*value, [](char c) { return c >= '!' && c <= '~'; })) {
    return std::nullopt;
  }
  return *value;
}

// Only a successfully answered legacy initialize request that was not cancelled opens a session. A
// current-era initialize, a notification and an error reply do not.
bool opens_session(const RequestOutcome& outcome) {
  return outcome.method == "initialize" && outcome.era == Era::Legacy && !outcome.notification && !outcome.cancelled &&
         outcome.answer && outcome.answer->has_value();
}

// With no Accept header, or one that accepts an event stream or a wildcard, the cancelled request
// is answered 200 as an event stream with no body. A client that accepts neither gets 202.
Reply cancelled_reply(const RequestHead& head) {
  const std::string* accept = head.header("Accept");
  if (accept != nullptr && !accept_names(*accept, {"text/event-stream", "text/*", "*/*"})) return answered(202, {});
  Reply reply = answered(200, {});
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  return reply;
}

// Only a notification counts: the method must be notifications/cancelled and there must be no id.
// Its params.requestId goes through id_text, so string and number ids both match the form requests
// are entered under.
std::optional<std::string> cancelled_request_id(const Json& message) {
  const Json* method = find_member(message, "method");
  if (method == nullptr || *method != "notifications/cancelled" || find_member(message, "id") != nullptr) {
    return std::nullopt;
  }
  const Json* params = find_member(message, "params");
  const Json* id = params != nullptr ? find_member(*params, "requestId") : nullptr;
  return id != nullptr ? id_text(*id) : std::nullopt;
}

// The id is written as JSON text, so the string "7" becomes "\"7\"" and the number 7 becomes "7",
// and the two never match each other.
std::optional<std::string> id_text(const Json& id) {
  if (!id.is_string() && !id.is_number()) return std::nullopt;
  std::string text;
  write_json(id, text);
  return text;
}

}  // namespace vk::http
