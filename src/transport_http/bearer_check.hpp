// What the endpoint asks of an authorization server's tokens, without
// knowing how they are checked: the Authorization header goes in, a
// principal or a refusal with its challenge comes out. Start-up plugs a
// checker in when the operator names an authorization server; without one
// the endpoint knows only the static tokens.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::http {

/// Why a bearer token was refused: a fixed set, so that no client text ever
/// becomes a metrics label.
enum class BearerRefusal {
  Missing,          ///< no bearer token presented
  Malformed,        ///< not a compact signed token, or too large to read
  Algorithm,        ///< an algorithm not accepted, or one the key does not fit
  UnknownKey,       ///< no key of the set fits the token
  Signature,        ///< the signature does not verify
  Issuer,           ///< issued by another server
  Audience,         ///< meant for another resource
  Expired,          ///< past its expiry
  NotYetValid,      ///< before its start
  Scope,            ///< valid, but without a scope a call needs
  KeysUnavailable,  ///< the key set could not be fetched
};

inline constexpr std::size_t kBearerRefusals = 11;

/// The reason's label text, e.g. "not_yet_valid".
[[nodiscard]] std::string_view bearer_refusal_name(BearerRefusal reason) noexcept;

/// A refused bearer token: the status (401 or 403), the WWW-Authenticate
/// value and why.
struct BearerRefused {
  int status = 401;
  std::string challenge;
  BearerRefusal reason = BearerRefusal::Missing;
};

/// Checks the one Authorization header's value (null when the request sent
/// none); the principal the token names (possibly empty) when it is accepted.
/// Called from several threads at once.
using BearerCheck = std::function<std::expected<std::string, BearerRefused>(const std::string* authorization)>;

/// The same check where waiting would hold other connections up (on the
/// thread that reads every head): nothing when the answer must wait (for
/// the server's keys to be fetched), and `check` is asked on a worker instead.
using BearerCheckNow =
    std::function<std::optional<std::expected<std::string, BearerRefused>>(const std::string* authorization)>;

/// Token checking by an authorization server, and the document that tells
/// clients where to get a token.
struct BearerAuthorization {
  BearerCheck check;
  /// The protected-resource metadata (JSON text), answered to a GET or HEAD
  /// of any of `metadata_paths` without a token.
  std::string metadata_document;
  std::vector<std::string> metadata_paths;
  /// Asked first on the listener's thread when set; `check` alone otherwise.
  BearerCheckNow check_now;
};

}  // namespace vk::http
