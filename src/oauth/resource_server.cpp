/*
 * Turns a request's Authorization header into a principal or a refusal. judged extracts the bearer
 * token, and judge reads it. key_for then picks the token's key from the shared KeySet, fetching
 * again once when the key is unknown. The signature and claims are checked against rules built
 * from the settings. Without a configured key set URL, the fetcher discovers it from the issuer's
 * metadata and keeps it. A refusal carries a status and a WWW-Authenticate challenge that points
 * at the protected-resource metadata document this class also builds.
 */
#include "oauth/resource_server.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace vk::oauth {
namespace {

constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource";

// The path part that follows a well-known prefix: the URL's path, where
// a lone "/" adds nothing.
std::string path_suffix(const Url& url) { return url.path == "/" ? std::string() : url.path; }

std::string origin_of(const Url& url) { return url.scheme + "://" + url.authority; }

// The metadata answer at `url`, checked; why not.
std::expected<Json, std::string> metadata_at(const std::string& url, const Get& get) {
  auto got = get(url);
  if (!got) return std::unexpected(url + ": " + got.error());
  // Any status but 200 counts as no metadata here, and the error names the URL so the joined
  // message shows which candidate failed.
  if (got->status != 200) return std::unexpected(url + ": status " + std::to_string(got->status));
  auto document = parse_json(got->body);
  if (!document || !document->is_object()) return std::unexpected(url + ": not a JSON object");
  return std::move(*document);
}

// The "jwks_uri" of `document`, once its issuer is checked.
std::expected<std::string, std::string> key_set_url_of(const Json& document, const OAuthSettings& settings,
                                                       const std::string& from) {
  const auto issuer = document.find("issuer");
  // The issuer must equal the configured text byte for byte, so a difference of one trailing slash
  // refuses the document.
  if (issuer == document.end() || !issuer->is_string() || issuer->get_ref<const std::string&>() != settings.issuer) {
    return std::unexpected(from + ": its issuer is not " + settings.issuer);
  }
  const auto jwks = document.find("jwks_uri");
  if (jwks == document.end() || !jwks->is_string()) return std::unexpected(from + ": no jwks_uri");
  const auto url = parse_url(jwks->get_ref<const std::string&>());
  if (!url || !secure_or_loopback(*url)) return std::unexpected(from + ": jwks_uri is not an https URL");
  // The text is returned as the metadata gave it, not rebuilt from the parsed Url.
  return jwks->get<std::string>();
}

// The token an Authorization value presents with the Bearer scheme (any
// case), white space around it dropped; nothing for another scheme.
std::optional<std::string_view> bearer_token(std::string_view value) {
  value = trim_white_space(value);
  // A value shorter than seven characters cannot hold "bearer " plus a token; "Basic abc" fails
  // the case-insensitive prefix test.
  if (value.size() < 7 || ascii_lowercase(value.substr(0, 7)) != "bearer ") return std::nullopt;
  const std::string_view token = trim_white_space(value.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// Fetches the key set, finding its URL first when not configured; the URL
// found is kept for later fetches (the key set's fetches come one at a time).
KeySet::Fetch fetch_by(const OAuthSettings& settings, Get get) {
  // The found URL lives in a shared optional, so every copy of the returned function sees it. It
  // starts as the configured URL, so discovery runs only when none was set, and a failed discovery
  // leaves it empty for the next fetch to try again.
  auto found = std::make_shared<std::optional<std::string>>(settings.jwks_url);
  return [settings, get = std::move(get), found]() -> std::expected<std::string, std::string> {
    if (!*found) {
      auto url = discover_key_set_url(settings, get);
      if (!url) return std::unexpected(std::move(url).error());
      *found = std::move(*url);
    }
    auto got = get(**found);
    if (!got) return std::unexpected(**found + ": " + got.error());
    if (got->status != 200) return std::unexpected(**found + ": status " + std::to_string(got->status));
    return std::move(got->body);
  };
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace

std::expected<std::string, std::string> discover_key_set_url(const OAuthSettings& settings, const Get& get) {
  // A configured URL settles it with no request.
  if (settings.jwks_url) return *settings.jwks_url;
  const auto issuer = parse_url(settings.issuer);
  if (!issuer) return std::unexpected(std::string("the issuer is not a URL"));
  std::string trimmed = settings.issuer;
  // Only the OpenID candidate appends to the issuer text itself, so one trailing slash is dropped
  // to avoid a double slash.
  if (trimmed.ends_with('/')) trimmed.pop_back();
  const std::string candidates[] = {
      origin_of(*issuer) + "/.well-known/oauth-authorization-server" + path_suffix(*issuer),
      trimmed + "/.well-known/openid-configuration"};
  std::string why;
  for (const std::string& url : candidates) {
    auto document = metadata_at(url, get);
    // The first candidate that answers with a JSON object decides; if its issuer or jwks_uri is
    // refused, the next candidate is not tried.
    if (document) return key_set_url_of(*document, settings, url);
    // Errors from the candidates that did not answer are joined with "; " into one message.
    why += (why.empty() ? "" : "; ") + document.error();
  }
  return std::unexpected(std::move(why));
}

ResourceServer::ResourceServer(OAuthSettings settings, Get get, KeySet::Log log)
    : ResourceServer(settings, fetch_by(settings, std::move(get)), &steady_now, std::move(log)) {}

ResourceServer::ResourceServer(OAuthSettings settings, KeySet::Fetch fetch, KeySet::Clock clock, KeySet::Log log)
    : settings_(std::move(settings)), keys_(std::move(fetch), std::move(clock), std::move(log)) {
  rules_ = TokenRules{settings_.issuer, settings_.resource, settings_.scopes};
  // A resource that does not parse leaves metadata_url_ empty, and every challenge then carries an
  // empty resource_metadata.
  if (const auto resource = parse_url(settings_.resource)) {
    metadata_url_ = origin_of(*resource) + std::string(kResourceMetadataPath) + path_suffix(*resource);
  }
  // Scopes are joined with single spaces, e.g. {"read", "write"} gives "read write".
  for (const std::string& scope : settings_.scopes) scope_text_ += (scope_text_.empty() ? "" : " ") + scope;
}

// The view is discarded; a failed fetch is reported only through the key set's log and marks the
// keys unavailable.
void ResourceServer::prime() { (void)keys_.current(); }

std::string ResourceServer::challenge(Refusal reason) const {
  const std::string metadata = "resource_metadata=\"" + metadata_url_ + "\"";
  const std::string scope = "scope=\"" + scope_text_ + "\"";
  // A scope refusal always names the scope, even an empty one. Other refusals add
  // error="invalid_token" unless nothing was sent, and name the scope only when some are required.
  if (reason == Refusal::Scope) return "Bearer error=\"insufficient_scope\", " + scope + ", " + metadata;
  std::string text = "Bearer " + metadata;
  if (reason != Refusal::Missing) text += ", error=\"invalid_token\"";
  if (!scope_text_.empty()) text += ", " + scope;
  return text;
}

std::optional<std::expected<const Jwk*, Refusal>> ResourceServer::key_for(const SignedToken& token, bool may_wait,
                                                                          KeySet::View& view) {
  view = keys_.current(may_wait);
  // A deferred view means a fetch is due or under way and this caller may not wait, so nothing is
  // judged yet.
  if (view.deferred) return std::nullopt;
  std::expected<const Jwk*, Refusal> key =
      view.keys ? pick_key(token, *view.keys) : std::unexpected(Refusal::UnknownKey);
  // Only an unknown key leads to a second fetch; a found key or any other pick failure is final.
  if (key || key.error() != Refusal::UnknownKey) return key;
  // A key rotated in since the last fetch is found by fetching again.
  view = keys_.refreshed(may_wait);
  if (view.deferred) return std::nullopt;
  key = view.keys ? pick_key(token, *view.keys) : std::unexpected(Refusal::UnknownKey);
  // A key still unknown after a failed fetch is reported as KeysUnavailable rather than
  // UnknownKey, because the set could not be checked.
  if (!key && key.error() == Refusal::UnknownKey && view.unavailable) return std::unexpected(Refusal::KeysUnavailable);
  return key;
}

std::optional<std::expected<Grant, Refusal>> ResourceServer::judge(std::string_view token,
                                                                   std::chrono::system_clock::time_point now,
                                                                   bool may_wait) {
  auto read = read_token(token);
  if (!read) return std::unexpected(read.error());
  // The view holds the keys alive while the one picked is used, whatever
  // another request's fetch puts in their place meanwhile.
  KeySet::View view;
  // An empty outer optional passes the deferral up; an inner error is the refusal from picking the
  // key.
  auto key = key_for(*read, may_wait, view);
  if (!key) return std::nullopt;
  if (!*key) return std::unexpected(key->error());
  // The three dereferences unwrap the optional, then the expected, then the Jwk pointer.
  if (auto verified = verify_signature(*read, ***key); !verified) return std::unexpected(verified.error());
  return check_claims(read->claims, rules_, now);
}

ResourceServer::Judged ResourceServer::judged(const std::string* authorization,
                                              std::chrono::system_clock::time_point now, bool may_wait) {
  const auto refused = [&](Refusal reason) {
    // Only an insufficient scope is answered with 403; every other refusal gets 401.
    return std::unexpected(Refused{reason == Refusal::Scope ? 403 : 401, challenge(reason), reason});
  };
  // A null pointer means no header was sent, and the challenge for it carries no error code.
  if (authorization == nullptr) return refused(Refusal::Missing);
  const auto token = bearer_token(*authorization);
  if (!token) return refused(Refusal::Malformed);
  try {
    auto grant = judge(*token, now, may_wait);
    if (!grant) return std::nullopt;
    if (!*grant) return refused(grant->error());
    return std::move((*grant)->principal);
  } catch (const std::bad_alloc&) {
    // Out of memory while reading it: the token is refused, serving goes on.
    return refused(Refusal::Malformed);
  }
}

std::expected<std::string, Refused> ResourceServer::authorize(const std::string* authorization,
                                                              std::chrono::system_clock::time_point now) {
  // Allowed to wait, the judgement always comes.
  return *judged(authorization, now, true);
}

std::optional<std::expected<std::string, Refused>> ResourceServer::authorize_without_waiting(
    const std::string* authorization, std::chrono::system_clock::time_point now) {
  return judged(authorization, now, false);
}

std::string ResourceServer::metadata_document() const {
  Json document = Json::object();
  document["resource"] = settings_.resource;
  // The configured issuer is the only authorization server advertised, and the header is the only
  // bearer method listed.
  document["authorization_servers"] = Json::array({settings_.issuer});
  document["scopes_supported"] = settings_.scopes;
  document["bearer_methods_supported"] = Json::array({"header"});
  return to_json_text(document);
}

std::vector<std::string> ResourceServer::metadata_paths() const {
  std::vector<std::string> paths{std::string(kResourceMetadataPath)};
  if (const auto resource = parse_url(settings_.resource); resource && !path_suffix(*resource).empty()) {
    paths.push_back(std::string(kResourceMetadataPath) + path_suffix(*resource));
  }
  return paths;
}

}  // namespace vk::oauth
