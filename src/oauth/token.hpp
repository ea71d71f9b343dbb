// An authorization server's access token, read and judged: a compact signed
// token (header.payload.signature) whose algorithm is on a short list, whose
// key is picked here from the server's key set, whose signature the JOSE
// library verifies with that one key, and whose claims name us.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vk::oauth {

/// Why a token is refused.
enum class Refusal {
  Missing,          ///< no bearer token presented
  Malformed,        ///< not a compact signed token with JSON header and claims, or too large
  Algorithm,        ///< an algorithm off the list, or one the named key does not fit
  UnknownKey,       ///< no key of the set fits the token
  Signature,        ///< the signature does not verify
  Issuer,           ///< "iss" is not the issuer
  Audience,         ///< "aud" does not name the resource
  Expired,          ///< past "exp"
  NotYetValid,      ///< before "nbf"
  Scope,            ///< a needed scope is missing
  KeysUnavailable,  ///< the key set could not be fetched
};

/// A token is refused unread beyond this many bytes.
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;

/// One public key of the server's set, as the token check needs it.
struct Jwk {
  std::optional<std::string> kid;
  std::string kty;                  ///< "RSA", "EC", ...
  std::string crv;                  ///< for EC keys
  std::optional<std::string> alg;   ///< the one algorithm it is for, when it says
  std::optional<std::string> use;   ///< "sig", "enc", when it says
  std::string text;                 ///< the key's JSON, handed to the library
};

/// The keys of a JWK Set document; why not when it is not a JSON object with
/// a "keys" array. Entries without a "kty" string are left out.
[[nodiscard]] std::expected<std::vector<Jwk>, std::string> parse_key_set(std::string_view document);

/// A token taken apart, its signature not yet verified.
struct SignedToken {
  std::string alg;
  std::optional<std::string> kid;
  Json claims;
  std::string_view protected_part;  ///< the three parts as sent (into the token text)
  std::string_view payload_part;
  std::string_view signature_part;
};

/// Reads `compact` (at most kMaxTokenBytes): three base64url parts, a JSON
/// object header with an "alg" among RS256 RS384 RS512 PS256 ES256 ES384
/// and no "crit", a JSON object payload. Malformed or Algorithm.
[[nodiscard]] std::expected<SignedToken, Refusal> read_token(std::string_view compact);

/// The key of `keys` that signs `token`: the one with its "kid", else, for a
/// token without one, the only usable key of a fitting type. UnknownKey when
/// none is found; Algorithm when the key named does not fit the algorithm.
[[nodiscard]] std::expected<const Jwk*, Refusal> pick_key(const SignedToken& token, const std::vector<Jwk>& keys);

/// Whether the library verifies `token`'s signature with `key` (Signature when not).
[[nodiscard]] std::expected<void, Refusal> verify_signature(const SignedToken& token, const Jwk& key);

/// What a token's claims must say.
struct TokenRules {
  std::string issuer;
  std::string resource;
  std::vector<std::string> scopes;  ///< every one needed
  std::chrono::seconds skew{60};    ///< allowed on "exp" and "nbf"
};

/// What an accepted token grants.
struct Grant {
  std::string principal;  ///< "client_id", else "azp", else "sub"; may be empty
  std::vector<std::string> scopes;
};

/// Judges verified `claims` at `now`: "iss" equal to the issuer, "aud" (a
/// string or an array) naming the resource, "exp" present and not past,
/// "nbf" not ahead, then every needed scope among "scope" (space-separated)
/// or "scp" (an array or a string).
[[nodiscard]] std::expected<Grant, Refusal> check_claims(const Json& claims, const TokenRules& rules,
                                                         std::chrono::system_clock::time_point now);

}  // namespace vk::oauth
