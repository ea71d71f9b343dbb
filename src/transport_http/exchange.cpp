#include "transport_http/exchange.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/text.hpp"
#include "mcp/render_default.hpp"
#include "mcp/request_members.hpp"
#include "mcp/render_standard.hpp"

namespace vk::http {
namespace {

constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kHealth = "/healthz";
// The JSON-RPC code of refusals that are the transport's own (origin, token,
// media types, sizes, load): the implementation-defined server error.
constexpr int kTransportRefused = -32000;
constexpr int kHeaderMismatch = -32020;

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `host` (lower case, IPv6 in brackets) is a loopback host.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
}

// Whether `origin` is http(s)://<loopback host>[:port].
bool loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!is_digits(port)) return false;
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!is_digits(port)) return false;
  }
  return loopback_host(host);
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

bool origin_allowed(const HttpSettings& settings, const std::string& origin) {
  const std::string text = ascii_lowercase(origin);
  return loopback_origin(text) || listed(settings.allowed_origins, text);
}

bool host_allowed(const HttpSettings& settings, unsigned port, const std::string& host) {
  const std::string text = ascii_lowercase(host);
  if (listed(settings.allowed_hosts, text)) return true;
  // The bind address or localhost, with our port or none.
  std::string_view name = text;
  std::string_view rest;
  const std::size_t port_from = text.starts_with('[') ? text.find(']') + 1 : text.find(':');
  if (port_from != 0 && port_from < text.size()) {
    name = std::string_view(text).substr(0, port_from);
    rest = std::string_view(text).substr(port_from);
  }
  if (!rest.empty() && (rest.front() != ':' || rest.substr(1) != std::to_string(port))) return false;
  return name == settings.host || name == "localhost";
}

// Compares in time that depends only on the lengths, never on where the
// texts first differ.
bool same_secret(std::string_view presented, std::string_view expected) {
  unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  const std::size_t length = std::max(presented.size(), expected.size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

// The index of the token `authorization` presents, asking every token.
std::optional<std::size_t> presented_token(const HttpSettings& settings, const std::string* authorization) {
  if (authorization == nullptr) return std::nullopt;
  const std::string_view value = trim_white_space(*authorization);
  if (value.size() < 7 || !same_text_ignoring_case(value.substr(0, 7), "bearer ")) return std::nullopt;
  const std::string_view token = trim_white_space(value.substr(7));
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < settings.tokens.size(); ++i) {
    if (same_secret(token, settings.tokens[i]) && !found) found = i;
  }
  return found;
}

// The media type of a Content-Type or Accept entry, without parameters, in lower case.
std::string media_type(std::string_view value) {
  return ascii_lowercase(trim_white_space(value.substr(0, value.find(';'))));
}

// Whether an Accept entry's parameters give it the weight q=0 ("not acceptable").
bool weighed_zero(std::string_view entry) {
  for (auto semicolon = entry.find(';'); semicolon != std::string_view::npos; semicolon = entry.find(';')) {
    entry.remove_prefix(semicolon + 1);
    const std::string parameter = ascii_lowercase(trim_white_space(entry.substr(0, entry.find(';'))));
    if (!parameter.starts_with("q=")) continue;
    const std::string_view weight = std::string_view(parameter).substr(2);
    return !weight.empty() && weight.front() == '0' &&
           std::ranges::all_of(weight.substr(1), [](char c) { return c == '0' || c == '.'; });
  }
  return false;
}

// Whether an entry of the Accept value `accept`, not weighed q=0, names one of `types`.
bool accept_names(std::string_view accept, std::initializer_list<std::string_view> types) {
  while (true) {
    const auto comma = accept.find(',');
    const std::string_view entry = accept.substr(0, comma);
    if (std::ranges::find(types, media_type(entry)) != types.end() && !weighed_zero(entry)) return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

bool accepts_an_answer(std::string_view accept) {
  return accept_names(accept, {"application/json", "text/event-stream", "*/*", "application/*", "text/*"});
}

Reply answered(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Json request_id(const Json& message) {
  const Json& id = member_or(message, "id", null_value());
  return id.is_string() || id.is_number() ? id : Json(nullptr);
}

Reply header_mismatch(const Json& message, std::string text) {
  return refusal(400, kHeaderMismatch, std::move(text), request_id(message));
}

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

const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_text_ignoring_case(field, name)) return &value;
  }
  return nullptr;
}

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& field) { return same_text_ignoring_case(field.first, name); }));
}

Reply refusal(int status, int code, std::string message, Json id) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Reply reply;
  reply.status = status;
  write_json(response_with(std::move(id), "error", std::move(error)), reply.body);
  return reply;
}

std::optional<Reply> framing_fault(const RequestHead& head) {
  const std::string* length = head.header("Content-Length");
  const std::string* coding = head.header("Transfer-Encoding");
  if (length != nullptr && coding != nullptr) {
    return refusal(400, kTransportRefused, "Bad Request: both Content-Length and Transfer-Encoding");
  }
  for (const auto& [name, value] : head.headers) {
    if (!same_text_ignoring_case(name, "Content-Length")) continue;
    if (!is_digits(value)) return refusal(400, kTransportRefused, "Bad Request: malformed Content-Length");
    if (length != nullptr && value != *length) {
      return refusal(400, kTransportRefused, "Bad Request: Content-Length values differ");
    }
  }
  for (const auto& [name, value] : head.headers) {
    if (same_text_ignoring_case(name, "Transfer-Encoding") && !same_text_ignoring_case(value, "chunked")) {
      return refusal(501, kTransportRefused, "Not Implemented: the only transfer coding served is chunked");
    }
    if (same_text_ignoring_case(name, "Content-Encoding")) {
      for (std::string_view rest = value; !rest.empty();) {
        const auto comma = rest.find(',');
        if (ascii_lowercase(trim_white_space(rest.substr(0, comma))) != "identity") {
          return refusal(415, kTransportRefused, "Unsupported Media Type: the only content coding served is identity");
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  for (const std::string_view name : {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"}) {
    if (head.count(name) < 2) continue;
    const bool current_era = std::ranges::any_of(head.headers, [](const auto& field) {
      return same_text_ignoring_case(field.first, "MCP-Protocol-Version") &&
             std::ranges::find(kCurrentProtocolVersions, field.second) != std::end(kCurrentProtocolVersions);
    });
    return refusal(400, current_era ? kHeaderMismatch : static_cast<int>(JsonRpcErrorCode::InvalidRequest),
                   "Bad Request: the " + std::string(name) + " header is given more than once");
  }
  return std::nullopt;
}

HeadVerdict screen_head(const HttpSettings& settings, unsigned port, const RequestHead& head) {
  HeadVerdict verdict;
  if (head.path == kHealth) {
    if (head.method == "GET" || head.method == "HEAD") {
      verdict.reply = answered(200, R"({"status":"ok"})");
    } else {
      verdict.reply = refusal(405, kTransportRefused, "Method not allowed");
      verdict.reply->headers.emplace_back("Allow", "GET, HEAD");
    }
    return verdict;
  }
  if (head.path != kEndpoint) {
    verdict.reply = refusal(404, kTransportRefused, "Not found");
    return verdict;
  }
  // A browser page may not reach us unless its origin is ours or listed, nor
  // through a name that merely resolves to us (DNS rebinding).
  const std::string* origin = head.header("Origin");
  if (head.count("Origin") > 1 || (origin != nullptr && !origin_allowed(settings, *origin))) {
    verdict.reply = refusal(403, kTransportRefused, "Forbidden: origin not allowed");
    return verdict;
  }
  const std::string* host = head.header("Host");
  if (head.count("Host") > 1 || (host != nullptr && !host_allowed(settings, port, *host))) {
    verdict.reply = refusal(403, kTransportRefused, "Forbidden: host not allowed");
    return verdict;
  }
  if (head.method != "POST") {
    verdict.reply = refusal(405, kTransportRefused, "Method not allowed: this server keeps no sessions or streams");
    verdict.reply->headers.emplace_back("Allow", "POST");
    return verdict;
  }
  if (!settings.tokens.empty()) {
    const std::string* authorization = head.header("Authorization");
    verdict.token = head.count("Authorization") == 1 ? presented_token(settings, authorization) : std::nullopt;
    if (!verdict.token) {
      verdict.reply = refusal(401, kTransportRefused, "Unauthorized: a valid bearer token is required");
      verdict.reply->headers.emplace_back("WWW-Authenticate",
                                          authorization == nullptr ? "Bearer" : R"(Bearer error="invalid_token")");
      return verdict;
    }
  }
  const std::string* content_type = head.header("Content-Type");
  if (content_type == nullptr || media_type(*content_type) != "application/json") {
    verdict.reply = refusal(415, kTransportRefused, "Unsupported Media Type: Content-Type must be application/json");
    return verdict;
  }
  if (const std::string* accept = head.header("Accept"); accept != nullptr && !accepts_an_answer(*accept)) {
    verdict.reply =
        refusal(406, kTransportRefused, "Not Acceptable: Accept must admit application/json or text/event-stream");
    return verdict;
  }
  if (head.content_length && *head.content_length > settings.max_body_bytes) {
    verdict.reply =
        refusal(413, kTransportRefused,
                "Payload Too Large: the body exceeds " + std::to_string(settings.max_body_bytes) + " bytes");
  }
  return verdict;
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
  Message message{std::move(*parsed)};
  const Json& request = message.request;
  if (request.is_array()) {
    return std::unexpected(refusal(400, static_cast<int>(JsonRpcErrorCode::InvalidRequest),
                                   "Invalid Request: batches are not served; send one message per request"));
  }
  // A client's answer to a request of ours: we send none, so nothing to do.
  if (request.is_object() && find_member(request, "method") == nullptr && find_member(request, "id") != nullptr &&
      (find_member(request, "result") != nullptr || find_member(request, "error") != nullptr)) {
    return std::unexpected(answered(202, {}));
  }

  const std::string* version_header = head.header("MCP-Protocol-Version");
  const Json* params = find_member(request, "params");
  const Json* meta = params != nullptr ? find_member(*params, "_meta") : nullptr;
  const Json* version = meta != nullptr ? find_member(*meta, kProtocolVersionKey) : nullptr;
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
  if (version_header == nullptr || *version_header != version->get_ref<const std::string&>()) {
    return std::unexpected(header_mismatch(
        request, "MCP-Protocol-Version header must equal params._meta[\"" + std::string(kProtocolVersionKey) + "\"]"));
  }
  const Json* method = find_member(request, "method");
  if (method != nullptr && method->is_string()) {
    const std::string* method_header = head.header("Mcp-Method");
    if (method_header == nullptr || *method_header != method->get_ref<const std::string&>()) {
      return std::unexpected(header_mismatch(request, "Mcp-Method header must equal the method"));
    }
    if (method->get_ref<const std::string&>() == "tools/call") {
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

std::optional<std::string> session_of(const RequestHead& head) {
  const std::string* value = head.header("Mcp-Session-Id");
  if (value == nullptr || head.count("Mcp-Session-Id") != 1 || value->empty() || value->size() > kMaxSessionIdLength ||
      !std::ranges::all_of(*value, [](char c) { return c >= '!' && c <= '~'; })) {
    return std::nullopt;
  }
  return *value;
}

bool opens_session(const RequestOutcome& outcome) {
  return outcome.method == "initialize" && outcome.era == Era::Legacy && !outcome.notification && !outcome.cancelled &&
         outcome.answer && outcome.answer->has_value();
}

Reply cancelled_reply(const RequestHead& head) {
  const std::string* accept = head.header("Accept");
  if (accept != nullptr && !accept_names(*accept, {"text/event-stream", "text/*", "*/*"})) return answered(202, {});
  Reply reply = answered(200, {});
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  return reply;
}

std::optional<std::string> cancelled_request_id(const Json& message) {
  const Json* method = find_member(message, "method");
  if (method == nullptr || *method != "notifications/cancelled" || find_member(message, "id") != nullptr) {
    return std::nullopt;
  }
  const Json* params = find_member(message, "params");
  const Json* id = params != nullptr ? find_member(*params, "requestId") : nullptr;
  return id != nullptr ? id_text(*id) : std::nullopt;
}

std::optional<std::string> id_text(const Json& id) {
  if (!id.is_string() && !id.is_number()) return std::nullopt;
  std::string text;
  write_json(id, text);
  return text;
}

}  // namespace vk::http
