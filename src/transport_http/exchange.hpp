// What an HTTP exchange means for MCP, apart from any HTTP library: which
// requests are refused before their body is read (path, method, peers,
// tokens, content types, sizes), how a body becomes one JSON-RPC message and
// whether its headers agree with it, and which status each outcome earns.
// Pure functions of their inputs, shared by the server and its fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "transport_http/settings.hpp"
#include "mcp/dispatch.hpp"

namespace vk::http {

/// A request as far as its headers: method, path (without the query) and
/// the header fields in arrival order (names as sent).
struct RequestHead {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::size_t> content_length;  ///< when the request announced one

  /// The first field named `name` (compared without regard to case).
  [[nodiscard]] const std::string* header(std::string_view name) const;
  /// How many fields are named `name`.
  [[nodiscard]] std::size_t count(std::string_view name) const;
};

/// What the server sends back.
struct Reply {
  int status = 200;
  std::string body;  ///< JSON text, or empty
  std::vector<std::pair<std::string, std::string>> headers;
};

/// What the head decides.
struct HeadVerdict {
  /// The answer, when the request is answered without reading a message
  /// (a refusal, the health check, an unknown path).
  std::optional<Reply> reply;
  /// Which token the request presented (an index into the settings' tokens);
  /// tells one client's cancellations from another's.
  std::optional<std::size_t> token;
};

/// The refusal of a head whose framing is unsafe to read a body after, or
/// that repeats a protocol header: both Content-Length and
/// Transfer-Encoding, Content-Length values that differ or are malformed
/// (400); a transfer coding other than chunked (501); a content coding other
/// than identity (415); MCP-Protocol-Version, Mcp-Method or Mcp-Name given
/// twice (400, -32020 when a version header names the current era). Nothing
/// for a sound head.
[[nodiscard]] std::optional<Reply> framing_fault(const RequestHead& head);

/// Screens a request by its head: the health check, paths and methods,
/// Origin and Host, the bearer token, Content-Type, Accept and the announced
/// length. `port` is the port actually listened on.
[[nodiscard]] HeadVerdict screen_head(const HttpSettings& settings, unsigned port, const RequestHead& head);

/// A message read from a body whose headers agree with it.
struct Message {
  Json request;
  bool current_era = false;  ///< params._meta names a protocol version
};

/// Reads `body` as one JSON-RPC message and checks the protocol headers
/// against it: the message, or the reply that refuses it (a client's
/// response or notification that needs no dispatch is answered 202 here too
/// when it is a response).
[[nodiscard]] std::expected<Message, Reply> read_message(const RequestHead& head, std::string_view body);

/// The reply for a dispatched message's outcome (standard MCP).
[[nodiscard]] Reply reply_for(RequestOutcome outcome);

/// A refusal with a JSON-RPC error body: {"error": {"code", "message"}, "id": id, "jsonrpc"}.
[[nodiscard]] Reply refusal(int status, int code, std::string message, Json id = nullptr);

/// The text a `=?base64?...?=` header value stands for; any other value as it is.
/// Nothing when the base64 is malformed.
[[nodiscard]] std::optional<std::string> decoded_header_value(std::string_view value);

/// The longest Mcp-Session-Id value taken as one.
inline constexpr std::size_t kMaxSessionIdLength = 256;

/// The session a request names: its one Mcp-Session-Id header when that is
/// 1 to kMaxSessionIdLength visible ASCII characters; nothing otherwise (no
/// header, several, or a value not usable as a key), which is served as a
/// request without a session. The server keeps no sessions: the value only
/// tells one client's posted cancellations from another's.
[[nodiscard]] std::optional<std::string> session_of(const RequestHead& head);

/// Whether `outcome` is a legacy-era initialize answered with a result: the
/// answer that gives the client its Mcp-Session-Id.
[[nodiscard]] bool opens_session(const RequestOutcome& outcome);

/// The answer of a request its client cancelled by a posted cancellation:
/// an event stream that ends at once with no event (200, text/event-stream,
/// empty), or 202 without a body when `head`'s Accept admits JSON only.
[[nodiscard]] Reply cancelled_reply(const RequestHead& head);

/// A request id as compact JSON text, the form cancellations are matched
/// in; nothing for an id that is neither a string nor a number.
[[nodiscard]] std::optional<std::string> id_text(const Json& id);

/// The id a "notifications/cancelled" message names, as id_text gives it;
/// nothing for any other message.
[[nodiscard]] std::optional<std::string> cancelled_request_id(const Json& message);

}  // namespace vk::http
