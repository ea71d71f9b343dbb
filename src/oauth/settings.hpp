// Which authorization server's tokens the HTTP endpoint accepts, and as what
// resource: the VELLUMARK_OAUTH_* variables, checked once at start-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vk::oauth {

inline constexpr std::string_view kIssuerVariable = "VELLUMARK_OAUTH_ISSUER";
inline constexpr std::string_view kResourceVariable = "VELLUMARK_OAUTH_RESOURCE";
inline constexpr std::string_view kScopesVariable = "VELLUMARK_OAUTH_SCOPES";
inline constexpr std::string_view kJwksUrlVariable = "VELLUMARK_OAUTH_JWKS_URL";

/// The texts of the VELLUMARK_OAUTH_* variables; nothing where unset.
struct OAuthVariables {
  std::optional<std::string> issuer;
  std::optional<std::string> resource;
  std::optional<std::string> scopes;
  std::optional<std::string> jwks_url;
};

/// An absolute http(s) URL taken apart: "scheme://authority/path?query".
struct Url {
  std::string scheme;     ///< lower case
  std::string authority;  ///< host and port as written
  std::string host;       ///< lower case; an IPv6 address in brackets
  std::string path;       ///< from the first "/" up to "?" (may be empty)
  bool has_query = false;
};

/// `text` taken apart: an http or https URL with a host, without user
/// information or fragment; nothing otherwise.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

/// Whether `host` (lower case, IPv6 in brackets) is localhost, 127.0.0.0/8 or [::1].
[[nodiscard]] bool loopback_host(std::string_view host);

/// Whether `url` may be fetched or named: https, or http to a loopback host.
[[nodiscard]] bool secure_or_loopback(const Url& url);

/// What the operator named.
struct OAuthSettings {
  std::string issuer;                  ///< exactly as given; tokens' "iss" must equal it
  std::string resource;                ///< this endpoint's URI; tokens' "aud" must name it
  std::vector<std::string> scopes;     ///< every call needs all of them
  std::optional<std::string> jwks_url;  ///< none: the issuer's metadata names it
};

/// The settings `texts` ask for: none when VELLUMARK_OAUTH_ISSUER is unset
/// or empty (then any other VELLUMARK_OAUTH_* is a refusal). `over_http`:
/// whether serving over HTTP; over standard input and output every
/// VELLUMARK_OAUTH_* is refused, as nothing there would check tokens.
/// Refusals are STDIO_GATEWAY_INELIGIBLE naming the variable.
[[nodiscard]] std::expected<std::optional<OAuthSettings>, ServerError> oauth_settings_from_variables(
    const OAuthVariables& texts, bool over_http);

}  // namespace vk::oauth
