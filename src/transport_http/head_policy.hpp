// What the HTTP head alone decides, apart from any HTTP library and from MCP:
// whether the framing is safe to read a body after, and which requests are
// refused before their body is read (path, method, Origin and Host, the
// bearer token, content types, sizes). Pure functions of their inputs
// (apart from the bearer check start-up may plug into the settings), shared
// by the server and its fuzz target.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "mcp/wire_errors.hpp"
#include "transport_http/settings.hpp"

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
  /// The principal an authorization server's token named, when the request
  /// was let in by one (possibly empty); also tells cancellations apart.
  std::optional<std::string> principal;
  /// Why an authorization server's token was refused, when it was.
  std::optional<BearerRefusal> bearer_refusal;
  /// The token's check must wait for the authorization server's keys: it
  /// is asked again on the worker, before the message is read.
  bool check_on_worker = false;
  /// A GET or HEAD of /metrics, with metrics on, from an allowed origin and
  /// host: answered with the counts (no token needed).
  bool scrape = false;
};

/// The JSON-RPC code of refusals that are the transport's own (origin, token,
/// media types, sizes, load).
inline constexpr JsonRpcErrorCode kTransportRefused = JsonRpcErrorCode::TransportRefused;

/// A refusal with a JSON-RPC error body: {"error": {"code", "message"}, "id": id, "jsonrpc"}.
[[nodiscard]] Reply refusal(int status, JsonRpcErrorCode code, std::string message, Json id = nullptr);

/// The refusal of a token the authorization server's check refused: its
/// status and challenge, under the body a static token's refusal has.
[[nodiscard]] Reply bearer_refusal_reply(const BearerRefused& refused);

/// A reply with `status` and `body` and no headers of its own.
[[nodiscard]] Reply answered(int status, std::string body);

/// The refusal of a head whose framing is unsafe to read a body after: both
/// Content-Length and Transfer-Encoding, Content-Length values that differ
/// or are malformed (400); a transfer coding other than chunked (501); a
/// content coding other than identity (415). Nothing for a sound framing.
[[nodiscard]] std::optional<Reply> unsafe_framing(const RequestHead& head);

/// Screens a request by its head: the health check, the metrics, the
/// protected-resource metadata, paths and methods, Origin and Host, the
/// bearer token (a static one, else one the settings' authorization checks), Content-Type, Accept and the announced
/// length. `port` is the port actually listened on.
[[nodiscard]] HeadVerdict screen_head(const HttpSettings& settings, unsigned port, const RequestHead& head);

/// Whether an entry of the Accept value `accept`, not weighed q=0, names one of `types`.
[[nodiscard]] bool accept_names(std::string_view accept, std::initializer_list<std::string_view> types);

}  // namespace vk::http
