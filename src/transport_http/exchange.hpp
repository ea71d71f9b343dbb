// What an HTTP exchange means for MCP, apart from any HTTP library: the MCP
// header rules (protocol headers given twice, headers that must agree with
// the body), how a body becomes one JSON-RPC message, and which status each
// outcome earns. What the head decides for HTTP alone is head_policy's.
// Pure functions of their inputs, shared by the server and its fuzz target.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "transport_http/head_policy.hpp"
#include "mcp/dispatch.hpp"

namespace vk::http {

/// The refusal of a head whose framing is unsafe to read a body after (as
/// unsafe_framing tells), or that repeats a protocol header:
/// MCP-Protocol-Version, Mcp-Method or Mcp-Name given twice (400, -32020 when
/// a version header names the current era). Nothing for a sound head.
[[nodiscard]] std::optional<Reply> framing_fault(const RequestHead& head);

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
