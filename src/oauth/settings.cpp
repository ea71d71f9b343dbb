/*
 * Validates the OAuth environment variables into settings. If none is set, OAuth stays off. Any
 * variable set outside HTTP serving, or without an issuer, is refused. Every URL must pass
 * parse_url, a strict parser that keeps only text that can be quoted into challenges and JSON as
 * it stands. loopback_host and secure_or_loopback decide where plain http is allowed, and each
 * refusal is a StdioGatewayIneligible error.
 */
#include "oauth/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/try.hpp"

namespace vk::oauth {
namespace {

ServerError ineligible(std::string message) {
  return ServerError(ServerErrorCode::StdioGatewayIneligible, std::move(message));
}

// An empty value counts as unset.
bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The host of `authority` in lower case: a bracketed IPv6 address or a name,
// with an optional numeric port after it; nothing when malformed.
std::optional<std::string> host_of(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets, so "[::1]:8080" gives host "[::1]", which matches the
  // literal loopback_host checks for.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    // Only nothing, or a colon followed by digits, may come after the bracket; "[::1]x" is
    // refused.
    if (!after.empty() && (after.front() != ':' || !is_digits(after.substr(1)))) return std::nullopt;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // An empty or non-numeric port is refused: both "host:" and "host:http" fail.
    if (!is_digits(port)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return ascii_lowercase(host);
}

bool has_space_or_control(std::string_view text) {
  // Space, every C0 control and DEL count; bytes above 0x7e do not.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// A URL variable: an https URL, or http to a loopback host; with `bare`, also
// without a query.
std::expected<std::string, ServerError> url_variable(std::string_view name, const std::string& text, bool bare) {
  const auto url = parse_url(text);
  // A query is refused only with bare; a fragment never gets this far, because parse_url refuses
  // '#'.
  if (!url || !secure_or_loopback(*url) || (bare && url->has_query)) {
    return std::unexpected(ineligible(std::string(name) + " must be an absolute https URL without " +
                                      (bare ? "query or fragment" : "fragment") + " (http only for a loopback host)"));
  }
  return text;
}

// The scopes of `text`, split on spaces; each must be printable ASCII that
// can stand in a quoted challenge parameter.
std::expected<std::vector<std::string>, ServerError> scopes_variable(const std::optional<std::string>& text) {
  std::vector<std::string> scopes;
  if (!text) return scopes;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view scope = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Runs of spaces give empty pieces, which are skipped, so "a  b " yields two scopes.
    if (scope.empty()) continue;
    if (has_space_or_control(scope) || scope.find_first_of("\"\\") != std::string_view::npos ||
        std::ranges::any_of(scope, [](char c) { return static_cast<unsigned char>(c) > 0x7e; })) {
      return std::unexpected(ineligible(std::string(kScopesVariable) +
                                        " must be scope names separated by spaces, without quotes or backslashes"));
    }
    // Duplicates are dropped and first-seen order is kept: "read write read" gives read, write.
    if (std::ranges::find(scopes, scope) == scopes.end()) scopes.emplace_back(scope);
  }
  return scopes;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  const auto separator = text.find("://");
  // Nothing that cannot stand in a quoted challenge parameter or a JSON text as it is.
  if (separator == std::string_view::npos || text.find_first_of("#\"\\") != std::string_view::npos ||
      has_space_or_control(text)) {
    return std::nullopt;
  }
  Url url;
  url.scheme = ascii_lowercase(text.substr(0, separator));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  const std::string_view rest = text.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  // User info before the host is refused outright.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto host = host_of(authority);
  if (!host) return std::nullopt;
  url.authority = std::string(authority);
  url.host = std::move(*host);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const auto query = after.find('?');
  url.path = std::string(after.substr(0, query));
  url.has_query = query != std::string_view::npos;
  return url;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  return (::ntohl(v4.s_addr) >> 24U) == 127;
}

bool secure_or_loopback(const Url& url) { return url.scheme == "https" || loopback_host(url.host); }

std::expected<std::optional<OAuthSettings>, ServerError> oauth_settings_from_variables(const OAuthVariables& texts,
                                                                                       bool over_http) {
  const bool any = is_set(texts.issuer) || is_set(texts.resource) || is_set(texts.scopes) || is_set(texts.jwks_url);
  // Any variable set while not serving over HTTP is refused before anything else is checked.
  if (any && !over_http) {
    return std::unexpected(ineligible("VELLUMARK_OAUTH_* variables apply only when serving over HTTP"));
  }
  if (!is_set(texts.issuer)) {
    for (const auto& [name, text] :
         {std::pair{kResourceVariable, &texts.resource}, std::pair{kScopesVariable, &texts.scopes},
          std::pair{kJwksUrlVariable, &texts.jwks_url}}) {
      // Without an issuer, any other variable that is set is refused; if none is set, OAuth is off
      // and the result is an empty optional.
      if (is_set(*text))
        return std::unexpected(ineligible(std::string(name) + " needs " + std::string(kIssuerVariable)));
    }
    return std::nullopt;
  }
  OAuthSettings settings;
  // The issuer must carry no query, while the resource and key set URLs may carry one.
  settings.issuer = VK_TRY(url_variable(kIssuerVariable, *texts.issuer, true));
  if (!is_set(texts.resource)) {
    return std::unexpected(
        ineligible(std::string(kResourceVariable) + " must be set with " + std::string(kIssuerVariable)));
  }
  settings.resource = VK_TRY(url_variable(kResourceVariable, *texts.resource, false));
  // Scopes may be absent or all spaces, which gives an empty list.
  settings.scopes = VK_TRY(scopes_variable(texts.scopes));
  if (is_set(texts.jwks_url)) settings.jwks_url = VK_TRY(url_variable(kJwksUrlVariable, *texts.jwks_url, false));
  return settings;
}

}  // namespace vk::oauth
