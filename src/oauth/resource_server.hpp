// This endpoint as a resource an authorization server issues tokens for:
// a request's Authorization header judged against the server's keys and the
// operator's settings, the challenges a client is refused with, and the
// document that tells a client where to get a token.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oauth/key_set.hpp"
#include "oauth/settings.hpp"
#include "oauth/token.hpp"
#include "os/http_get.hpp"

namespace vk::oauth {

/// Fetches one URL (os::http_get, or a fake in tests).
using Get = std::function<std::expected<os::HttpGetResponse, std::string>(const std::string& url)>;

/// The key set's URL: the configured one, else "jwks_uri" from the issuer's
/// metadata, read from "/.well-known/oauth-authorization-server" placed
/// between the issuer's host and path, then from the issuer's
/// "/.well-known/openid-configuration". The metadata's "issuer" must be the
/// issuer exactly and its "jwks_uri" https (or loopback). Why not otherwise.
[[nodiscard]] std::expected<std::string, std::string> discover_key_set_url(const OAuthSettings& settings,
                                                                           const Get& get);

/// A refused token: 401 or 403, the WWW-Authenticate value, why.
struct Refused {
  int status = 401;
  std::string challenge;
  Refusal reason = Refusal::Missing;
};

class ResourceServer {
 public:
  /// Judges tokens as `settings` say, with keys found and fetched by `get`;
  /// lines for the operator go to `log`.
  ResourceServer(OAuthSettings settings, Get get, KeySet::Log log);
  /// The same with the key set's fetching and clock given (for tests).
  ResourceServer(OAuthSettings settings, KeySet::Fetch fetch, KeySet::Clock clock, KeySet::Log log);

  /// Fetches the keys once (at start-up), so that an unreachable server is
  /// told at once; serving goes on either way.
  void prime();

  /// Judges the Authorization header's value (null: none sent) at `now`:
  /// the principal the token names, or the refusal. Safe to call from
  /// several threads at once.
  [[nodiscard]] std::expected<std::string, Refused> authorize(
      const std::string* authorization, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  /// The same without waiting for the keys to be fetched: nothing when the
  /// answer needs a fetch, or one under way (ask `authorize` where waiting
  /// holds nobody else up).
  [[nodiscard]] std::optional<std::expected<std::string, Refused>> authorize_without_waiting(
      const std::string* authorization, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  /// The protected-resource metadata document (JSON text).
  [[nodiscard]] std::string metadata_document() const;
  /// The paths it is served at: "/.well-known/oauth-protected-resource" and
  /// the same with the resource's path after it.
  [[nodiscard]] std::vector<std::string> metadata_paths() const;
  /// Where a refused client finds that document.
  [[nodiscard]] const std::string& metadata_url() const noexcept { return metadata_url_; }

  /// The WWW-Authenticate value for a refusal for `reason`.
  [[nodiscard]] std::string challenge(Refusal reason) const;

 private:
  // The judgement, or nothing when it needs a fetch that `may_wait` rules out.
  using Judged = std::optional<std::expected<std::string, Refused>>;
  [[nodiscard]] Judged judged(const std::string* authorization, std::chrono::system_clock::time_point now,
                              bool may_wait);
  [[nodiscard]] std::optional<std::expected<Grant, Refusal>> judge(std::string_view token,
                                                                   std::chrono::system_clock::time_point now,
                                                                   bool may_wait);
  // The key `token` names, among the keys `view` is left holding.
  [[nodiscard]] std::optional<std::expected<const Jwk*, Refusal>> key_for(const SignedToken& token, bool may_wait,
                                                                          KeySet::View& view);

  OAuthSettings settings_;
  TokenRules rules_;
  std::string metadata_url_;
  std::string scope_text_;  // the needed scopes, space-separated
  KeySet keys_;
};

}  // namespace vk::oauth
