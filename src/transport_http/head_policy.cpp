/*
 * Screens an HTTP request head before any body is read, with no state of its own. screen_head runs
 * its checks in a fixed order (health path, protected-resource metadata, known path, Origin and
 * Host, method, bearer token, body headers), and the first refusal it meets becomes the verdict's
 * reply. unsafe_framing is the separate framing check that callers run on the head on their own.
 * Header names are matched without regard to case, and values are lowered before they are compared
 * with the configured lists.
 */
#include "transport_http/head_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "mcp/render_default.hpp"

namespace vk::http {
namespace {

// Compared exactly, case included, with head.path, which carries no query.
constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kHealth = "/healthz";
constexpr std::string_view kMetrics = "/metrics";

// ASCII only: 'A' (65) + 32 gives 'a' (97); every other byte, non-ASCII included, passes
// unchanged.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

// Empty text is false, so an empty Content-Length or a bare "host:" port is refused; there is no
// sign and no overflow check.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `host` (lower case, IPv6 in brackets) is a loopback host.
bool loopback_host(std::string_view host) {
  // The dotted-quad path below takes any 127.x.y.z, because byte 0 of s_addr in network order is
  // the first octet; IPv6 is matched only as the literal "[::1]".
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
  // The origin is lowered before it is compared, so a listed entry with any capital letter can
  // never match.
  const std::string text = ascii_lowercase(origin);
  return loopback_origin(text) || listed(settings.allowed_origins, text);
}

bool host_allowed(const HttpSettings& settings, unsigned port, const std::string& host) {
  const std::string text = ascii_lowercase(host);
  if (listed(settings.allowed_hosts, text)) return true;
  // The bind address or localhost, with our port or none.
  std::string_view name = text;
  std::string_view rest;
  // Without ']' the find returns npos, and +1 wraps it to 0, which skips the split below. Without
  // ':' npos is not below size. Both leave the whole text as the name, and so does "[::1]" with no
  // port, since its split point equals its size.
  const std::size_t port_from = text.starts_with('[') ? text.find(']') + 1 : text.find(':');
  if (port_from != 0 && port_from < text.size()) {
    name = std::string_view(text).substr(0, port_from);
    rest = std::string_view(text).substr(port_from);
  }
  // The port must be written exactly as to_string gives it: with port 8080, "localhost:8080"
  // passes and "localhost:08080" does not.
  if (!rest.empty() && (rest.front() != ':' || rest.substr(1) != std::to_string(port))) return false;
  return name == settings.host || name == "localhost";
}

// Compares in time that depends only on the lengths, never on where the
// texts first differ.
bool same_secret(std::string_view presented, std::string_view expected) {
  // A length mismatch alone sets a difference; the shorter text is padded with zero bytes, so the
  // loop always runs over the longer one.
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
  // The seven characters include the space, so "Bearer<TAB>tok" is not read as a bearer token.
  if (value.size() < 7 || !same_text_ignoring_case(value.substr(0, 7), "bearer ")) return std::nullopt;
  const std::string_view token = trim_white_space(value.substr(7));
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < settings.tokens.size(); ++i) {
    // The loop does not stop at a match, so every token is compared; with duplicates configured,
    // the lowest index is the one kept.
    if (same_secret(token, settings.tokens[i]) && !found) found = i;
  }
  return found;
}

// The media type of a Content-Type or Accept entry, without parameters, in lower case.
std::string media_type(std::string_view value) {
  // For example "Application/JSON; charset=utf-8" gives "application/json".
  return ascii_lowercase(trim_white_space(value.substr(0, value.find(';'))));
}

// Whether an Accept entry's parameters give it the weight q=0 ("not acceptable").
bool weighed_zero(std::string_view entry) {
  // The first q= parameter decides. "q=0", "q=0.000" and "q=00" weigh zero; "q=0.5" does not, and
  // an entry with no q parameter never does.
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

bool accepts_an_answer(std::string_view accept) {
  // The wildcards are listed because each of them covers JSON or an event stream.
  return accept_names(accept, {"application/json", "text/event-stream", "*/*", "application/*", "text/*"});
}

}  // namespace

// Returns the first match in arrival order. The pointer is into `headers` and stays valid only
// while the head is unchanged.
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

Reply refusal(int status, JsonRpcErrorCode code, std::string message, Json id) {
  Json error = Json::object();
  error["code"] = code_value(code);
  error["message"] = std::move(message);
  Reply reply;
  reply.status = status;
  // The id defaults to null; the body is serialized once here, and the reply has no headers of its
  // own.
  write_json(response_with(std::move(id), "error", std::move(error)), reply.body);
  return reply;
}

Reply answered(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Entries are tried in order and any usable one suffices. For example "text/html,
// application/json;q=0" is false. An empty value yields one empty entry and is false.
bool accept_names(std::string_view accept, std::initializer_list<std::string_view> types) {
  while (true) {
    const auto comma = accept.find(',');
    const std::string_view entry = accept.substr(0, comma);
    if (std::ranges::find(types, media_type(entry)) != types.end() && !weighed_zero(entry)) return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

namespace {

Reply method_not_allowed(std::string message, std::string allowed) {
  Reply reply = refusal(405, kTransportRefused, std::move(message));
  // Allow lists the methods this path does take.
  reply.headers.emplace_back("Allow", std::move(allowed));
  return reply;
}

// Every Content-Length must be digits and agree with the first.
std::optional<Reply> length_refusal(const RequestHead& head, const std::string* length) {
  for (const auto& [name, value] : head.headers) {
    if (!same_text_ignoring_case(name, "Content-Length")) continue;
    // Each value must be digits, the first included. The agreement check is textual, so "10"
    // beside "010" is refused.
    if (!is_digits(value)) return refusal(400, kTransportRefused, "Bad Request: malformed Content-Length");
    if (length != nullptr && value != *length) {
      return refusal(400, kTransportRefused, "Bad Request: Content-Length values differ");
    }
  }
  return std::nullopt;
}

// A Content-Encoding whose every coding is identity passes.
std::optional<Reply> content_coding_refusal(std::string_view value) {
  // An empty value never enters the loop and passes. "identity, gzip" is refused at its second
  // coding.
  for (std::string_view rest = value; !rest.empty();) {
    const auto comma = rest.find(',');
    if (ascii_lowercase(trim_white_space(rest.substr(0, comma))) != "identity") {
      return refusal(415, kTransportRefused, "Unsupported Media Type: the only content coding served is identity");
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return std::nullopt;
}

// A browser page may not reach us unless its origin is ours or listed, nor
// through a name that merely resolves to us (DNS rebinding).
std::optional<Reply> peer_refusal(const HttpSettings& settings, unsigned port, const RequestHead& head) {
  const std::string* origin = head.header("Origin");
  // A missing Origin or Host passes. Two of either are refused even when both are allowed.
  if (head.count("Origin") > 1 || (origin != nullptr && !origin_allowed(settings, *origin))) {
    return refusal(403, kTransportRefused, "Forbidden: origin not allowed");
  }
  const std::string* host = head.header("Host");
  if (head.count("Host") > 1 || (host != nullptr && !host_allowed(settings, port, *host))) {
    return refusal(403, kTransportRefused, "Forbidden: host not allowed");
  }
  return std::nullopt;
}

constexpr std::string_view kUnauthorized = "Unauthorized: a valid bearer token is required";

// A token that is not a static one, asked of the authorization server's
// checker: the one Authorization header, or none (two are read as a malformed one).
std::optional<Reply> checked_refusal(const BearerAuthorization& bearer, const RequestHead& head, HeadVerdict& verdict) {
  const std::string several;
  // With more than one Authorization header the checker is handed `several` rather than either
  // value, so neither token is checked.
  const std::string* authorization = head.count("Authorization") > 1 ? &several : head.header("Authorization");
  // check_now, when set, takes precedence. Its nullopt means it cannot decide yet: no reply is
  // set, and the worker repeats the check with bearer.check.
  std::optional<std::expected<std::string, BearerRefused>> now =
      bearer.check_now ? bearer.check_now(authorization) : bearer.check(authorization);
  if (!now) {
    verdict.check_on_worker = true;
    return std::nullopt;
  }
  auto& checked = *now;
  if (checked) {
    verdict.principal = std::move(*checked);
    return std::nullopt;
  }
  // The reason is kept on the verdict so the server can count the refusal.
  verdict.bearer_refusal = checked.error().reason;
  return bearer_refusal_reply(checked.error());
}

// With tokens set, the one Authorization header must present one of them,
// or else a token the authorization server's checker accepts; the refusal
// says whether a token was sent.
std::optional<Reply> token_refusal(const HttpSettings& settings, const RequestHead& head, HeadVerdict& verdict) {
  // With neither static tokens nor an authorization server, every request passes.
  if (settings.tokens.empty() && !settings.bearer) return std::nullopt;
  const std::string* authorization = head.header("Authorization");
  // Static tokens are tried only when exactly one Authorization header is present; otherwise the
  // checker, if any, decides.
  verdict.token = head.count("Authorization") == 1 ? presented_token(settings, authorization) : std::nullopt;
  if (verdict.token) return std::nullopt;
  if (settings.bearer) return checked_refusal(*settings.bearer, head, verdict);
  Reply reply = refusal(401, kTransportRefused, std::string(kUnauthorized));
  reply.headers.emplace_back("WWW-Authenticate",
                             authorization == nullptr ? "Bearer" : R"(Bearer error="invalid_token")");
  return reply;
}

// The body must be JSON, an answer acceptable, and the announced size within bounds.
std::optional<Reply> body_refusal(const HttpSettings& settings, const RequestHead& head) {
  // The order fixes the status: a wrong Content-Type earns 415 even when Accept would also fail
  // (406) or the size would (413).
  const std::string* content_type = head.header("Content-Type");
  if (content_type == nullptr || media_type(*content_type) != "application/json") {
    return refusal(415, kTransportRefused, "Unsupported Media Type: Content-Type must be application/json");
  }
  // A missing Accept passes; an empty one is refused.
  if (const std::string* accept = head.header("Accept"); accept != nullptr && !accepts_an_answer(*accept)) {
    return refusal(406, kTransportRefused, "Not Acceptable: Accept must admit application/json or text/event-stream");
  }
  // Only an announced length is checked here; a chunked body is bounded as it arrives.
  if (head.content_length && *head.content_length > settings.max_body_bytes) {
    return refusal(413, kTransportRefused,
                   "Payload Too Large: the body exceeds " + std::to_string(settings.max_body_bytes) + " bytes");
  }
  return std::nullopt;
}

// Method names are compared with case, so "get" is not read-only.
bool is_read_only(const RequestHead& head) { return head.method == "GET" || head.method == "HEAD"; }

// The protected-resource metadata, when an authorization server is named
// and the path is one it is served at: no token needed, but the same peers.
std::optional<Reply> metadata_reply(const HttpSettings& settings, unsigned port, const RequestHead& head) {
  // Runs before the 404 check, so metadata paths outside /mcp are served, with the peer check but
  // no token.
  if (!settings.bearer || !listed(settings.bearer->metadata_paths, head.path)) return std::nullopt;
  if (auto refused = peer_refusal(settings, port, head)) return refused;
  if (!is_read_only(head)) return method_not_allowed("Method not allowed", "GET, HEAD");
  return answered(200, settings.bearer->metadata_document);
}

}  // namespace

Reply bearer_refusal_reply(const BearerRefused& refused) {
  // Only 403 gets the scope message; any other status gets the missing-token text. The challenge
  // is copied as the checker gave it.
  Reply reply = refusal(refused.status, kTransportRefused,
                        refused.status == 403 ? "Forbidden: the bearer token lacks a scope this endpoint needs"
                                              : std::string(kUnauthorized));
  reply.headers.emplace_back("WWW-Authenticate", refused.challenge);
  return reply;
}

std::optional<Reply> unsafe_framing(const RequestHead& head) {
  const std::string* length = head.header("Content-Length");
  const std::string* coding = head.header("Transfer-Encoding");
  // Both framings together are refused first, before either one is looked at on its own.
  if (length != nullptr && coding != nullptr) {
    return refusal(400, kTransportRefused, "Bad Request: both Content-Length and Transfer-Encoding");
  }
  if (auto refused = length_refusal(head, length)) return refused;
  for (const auto& [name, value] : head.headers) {
    // Every Transfer-Encoding field must be exactly "chunked" (case aside), so "gzip, chunked"
    // earns 501.
    if (same_text_ignoring_case(name, "Transfer-Encoding") && !same_text_ignoring_case(value, "chunked")) {
      return refusal(501, kTransportRefused, "Not Implemented: the only transfer coding served is chunked");
    }
    if (same_text_ignoring_case(name, "Content-Encoding")) {
      if (auto refused = content_coding_refusal(value)) return refused;
    }
  }
  return std::nullopt;
}

HeadVerdict screen_head(const HttpSettings& settings, unsigned port, const RequestHead& head) {
  HeadVerdict verdict;
  // The health check comes before every other check, so it needs neither an allowed peer nor a
  // token.
  if (head.path == kHealth) {
    verdict.reply = is_read_only(head) ? answered(200, R"({"status":"ok"})")
                                       : method_not_allowed("Method not allowed", "GET, HEAD");
    return verdict;
  }
  verdict.reply = metadata_reply(settings, port, head);
  if (verdict.reply) return verdict;
  // With metrics off, /metrics falls through to the 404 below.
  const bool metrics = settings.metrics && head.path == kMetrics;
  if (head.path != kEndpoint && !metrics) {
    verdict.reply = refusal(404, kTransportRefused, "Not found");
    return verdict;
  }
  verdict.reply = peer_refusal(settings, port, head);
  if (verdict.reply) return verdict;
  if (metrics) {
    if (is_read_only(head)) {
      // No reply is set: the caller answers the scrape with the counts.
      verdict.scrape = true;
    } else {
      verdict.reply = method_not_allowed("Method not allowed", "GET, HEAD");
    }
    return verdict;
  }
  // A non-POST to /mcp earns 405 before any token is asked for.
  if (head.method != "POST") {
    verdict.reply = method_not_allowed("Method not allowed: this server keeps no sessions or streams", "POST");
    return verdict;
  }
  // This may set token, principal or check_on_worker on the verdict even when body_refusal then
  // refuses.
  verdict.reply = token_refusal(settings, head, verdict);
  if (verdict.reply) return verdict;
  // Last check; a verdict with no reply admits the request to have its body read.
  verdict.reply = body_refusal(settings, head);
  return verdict;
}

}  // namespace vk::http
