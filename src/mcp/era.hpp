// Which MCP era a request speaks, decided once for both transports: the
// protocol version it claims in params._meta, whether that claim is one we
// serve, and (over HTTP) whether the protocol headers agree with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/outcome.hpp"

namespace vk {

/// The legacy revisions we answer; the first is offered to clients that ask
/// for one we do not know.
inline constexpr std::string_view kStandardProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};

/// Whether `version` is a current-era revision we serve.
[[nodiscard]] bool is_current_version(std::string_view version) noexcept;

/// Whether `version` is a legacy revision we answer.
[[nodiscard]] bool is_legacy_version(std::string_view version) noexcept;

/// What a request's params say about its era.
struct EraClaim {
  /// Current when params._meta names a protocol version at all.
  Era era = Era::Legacy;
  /// The version named, when it is a string.
  std::optional<std::string> version;
  /// What a claimed current era's envelope earns: a version that is no
  /// string or that we do not serve, client capabilities or client info
  /// that are no object. Nothing for a sound envelope or a legacy request.
  std::optional<RequestFailure> fault;
};

/// The era `params` (a request's params, null when it has none) claims.
[[nodiscard]] EraClaim classify_era(const Json* params);

/// The protocol headers of an HTTP request, as sent; null when absent.
struct ProtocolHeaders {
  const std::string* version = nullptr;  ///< MCP-Protocol-Version
  const std::string* method = nullptr;   ///< Mcp-Method
  /// Mcp-Name, decoded from its base64 form when it has one; nothing when
  /// absent or malformed.
  std::optional<std::string> name;
};

/// How the protocol headers disagree with the message.
struct HeaderFault {
  enum class Kind {
    EnvelopeMissing,     ///< a current-era version header on a message without the envelope
    UnsupportedVersion,  ///< a version header naming no revision we know, on a legacy message
    Mismatch,            ///< a current-era header that differs from the message
  };
  Kind kind;
  std::string message;
  std::optional<std::string> path;
};

/// What `headers` get wrong about a message of era `claim` whose method is
/// `method` (null when it has no string method) and, for a tool call, whose
/// params.name is `tool_name` (null otherwise); nothing when they agree. A
/// malformed envelope is left to the dispatcher.
[[nodiscard]] std::optional<HeaderFault> header_fault(const ProtocolHeaders& headers, const EraClaim& claim,
                                                      const std::string* method, const std::string* tool_name);

}  // namespace vk
