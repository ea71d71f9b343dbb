// Tokens as an authorization server's clients (and attackers) send them,
// judged against keys made here: what is accepted, what is refused and why,
// and what a refused client is told.
#include "oauth/resource_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "token_keys.hpp"

namespace vk::oauth {
namespace {

using namespace std::chrono_literals;
using testing::base64url;
using testing::key_set;
using testing::sign;
using testing::SigningKey;

constexpr const char* kIssuer = "https://issuer.example";
constexpr const char* kResource = "https://mcp.example/mcp";
// kNow is 1,800,000,000 seconds after the epoch, the same instant as the "iat" claim below, so
// every expiry and not-before in the cases reads as an offset from it.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

// Settings for the fixed issuer and resource with no configured key set URL in the last member, so
// the required scopes are the only thing a test varies.
OAuthSettings settings(std::vector<std::string> scopes = {"mcp:call"}) {
  return OAuthSettings{kIssuer, kResource, std::move(scopes), std::nullopt};
}

// A claim set that passes every check: issued at kNow, expiring 300 s later, aimed exactly at
// kResource, and carrying the required scope among others; the expected principal "agent-7" comes
// from client_id.
Json claims() {
  return Json{{"iss", kIssuer},  {"aud", kResource},       {"exp", 1'800'000'300},      {"iat", 1'800'000'000},
              {"sub", "user-1"}, {"client_id", "agent-7"}, {"scope", "openid mcp:call"}};
}

// Takes the claims by value, so the caller's copy and the claims() template stay unchanged; with()
// adds or replaces one member.
Json with(Json value, const char* name, Json member) {
  value[name] = std::move(member);
  return value;
}

Json without(Json value, const char* name) {
  value.erase(name);
  return value;
}

struct Keys {
  SigningKey rsa{"RS256", "rsa-1"};
  SigningKey ec{"ES256", "ec-1"};
  SigningKey stranger{"RS256", "rsa-1"};  // same kid, not the issuer's
};

// Key generation runs once per test program, and every test shares these keys through the
// function-local static.
const Keys& keys() {
  static const Keys made;
  return made;
}

// A server whose key set fetch always returns `document`, whose steady clock never moves from its
// epoch, and which has no log sink.
ResourceServer server_with(std::string document, std::vector<std::string> scopes = {"mcp:call"}) {
  return ResourceServer(
      settings(std::move(scopes)), [document]() -> std::expected<std::string, std::string> { return document; },
      [] { return std::chrono::steady_clock::time_point{}; }, {});
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

TEST(ResourceServer, JudgesTokens) {
  const Keys& k = keys();
  const Json rs256{{"alg", "RS256"}, {"kid", "rsa-1"}};
  const Json es256{{"alg", "ES256"}, {"kid", "ec-1"}};
  const std::string good = sign(rs256, claims(), k.rsa.jwk.get());
  // The good token's header and payload without its signature, for the two-part case.
  const std::string parts_of_good = good.substr(0, good.rfind('.'));
  // A character inside the signature (the last one may carry only padding bits).
  std::string tampered = good;
  // Ten characters past the final dot lands inside the signature; flipping between 'A' and 'B'
  // changes the character whichever it was.
  char& altered = tampered[good.rfind('.') + 10];
  altered = altered == 'A' ? 'B' : 'A';
  // A symmetric key whose bytes are the serialized RSA public key, so an HMAC check that used the
  // listed key as its secret would accept hs256; the case expects an algorithm refusal.
  const Json oct{{"kty", "oct"}, {"k", base64url(to_json_text(k.rsa.public_jwk()))}};
  const std::string hs256 = sign({{"alg", "HS256"}, {"kid", "rsa-1"}}, claims(), testing::from_value(oct).get());
  // Claims with client_id and scope removed, carrying azp, an aud array that includes kResource
  // among others, and an scp array instead, to show each alternative form is accepted and azp
  // becomes the principal.
  Json azp_claims = without(without(claims(), "client_id"), "scope");
  azp_claims["aud"] = Json::array({"https://other.example", kResource});
  azp_claims["scp"] = Json::array({"mcp:call"});
  azp_claims["azp"] = "agent-9";
  // A payload asking for an extra scope; it is later spliced between the good token's header and
  // signature.
  const std::string other_payload = base64url(to_json_text(with(claims(), "scope", "mcp:call admin")));

  struct Case {
    const char* what;
    std::optional<std::string> authorization;
    int status;  // 0: accepted
    Refusal reason = Refusal::Missing;
    // These defaults let accepted cases omit the reason and most cases omit the principal; the
    // reason is compared only when status is nonzero.
    const char* principal = "agent-7";
  };
  // Against kNow, an expiry 50 s past is still accepted while 61 s past is refused, and a
  // not-before 61 s ahead is refused. Issuer and audience differ only by a trailing slash or path,
  // so matching is exact. Broken structure, a foreign scheme, a missing expiry, a critical header
  // and an oversize token all share Malformed. Only the missing scope answers 403.
  const Case cases[] = {
      {"RS256 with every claim", bearer(good), 0},
      {"scheme in any case", "bEaReR " + good, 0},
      {"ES256, audience array, scp array, principal from azp", bearer(sign(es256, azp_claims, k.ec.jwk.get())), 0,
       Refusal::Missing, "agent-9"},
      {"expired within the skew", bearer(sign(rs256, with(claims(), "exp", 1'799'999'950), k.rsa.jwk.get())), 0},
      {"no kid, one key of its type", bearer(sign({{"alg", "ES256"}}, claims(), k.ec.jwk.get())), 0},
      {"no header", std::nullopt, 401, Refusal::Missing},
      {"another scheme", "Basic " + good, 401, Refusal::Malformed},
      {"expired", bearer(sign(rs256, with(claims(), "exp", 1'799'999'939), k.rsa.jwk.get())), 401, Refusal::Expired},
      {"no expiry", bearer(sign(rs256, without(claims(), "exp"), k.rsa.jwk.get())), 401, Refusal::Malformed},
      {"not yet valid", bearer(sign(rs256, with(claims(), "nbf", 1'800'000'061), k.rsa.jwk.get())), 401,
       Refusal::NotYetValid},
      {"wrong issuer", bearer(sign(rs256, with(claims(), "iss", "https://issuer.example/"), k.rsa.jwk.get())), 401,
       Refusal::Issuer},
      {"other audience", bearer(sign(rs256, with(claims(), "aud", "https://mcp.example/"), k.rsa.jwk.get())), 401,
       Refusal::Audience},
      {"no audience", bearer(sign(rs256, without(claims(), "aud"), k.rsa.jwk.get())), 401, Refusal::Audience},
      {"alg none", bearer(base64url(R"({"alg":"none"})") + "." + base64url(to_json_text(claims())) + "."), 401,
       Refusal::Algorithm},
      {"HS256 keyed with the public key", bearer(hs256), 401, Refusal::Algorithm},
      {"RS256 naming the EC key", bearer(sign({{"alg", "RS256"}, {"kid", "ec-1"}}, claims(), k.rsa.jwk.get())), 401,
       Refusal::Algorithm},
      {"unknown kid", bearer(sign({{"alg", "RS256"}, {"kid", "rsa-2"}}, claims(), k.rsa.jwk.get())), 401,
       Refusal::UnknownKey},
      {"signed by a stranger under our kid", bearer(sign(rs256, claims(), k.stranger.jwk.get())), 401,
       Refusal::Signature},
      {"signature altered", bearer(tampered), 401, Refusal::Signature},
      {"claims swapped under a signature",
       bearer(good.substr(0, good.find('.')) + "." + other_payload + good.substr(good.rfind('.'))), 401,
       Refusal::Signature},
      {"truncated to two parts", bearer(parts_of_good), 401, Refusal::Malformed},
      {"garbage base64", bearer("eyJ!.e30.AAAA"), 401, Refusal::Malformed},
      {"header not JSON", bearer(base64url("{alg") + ".e30.AAAA"), 401, Refusal::Malformed},
      {"critical extension",
       bearer(sign({{"alg", "RS256"}, {"kid", "rsa-1"}, {"crit", Json::array({"exp"})}}, claims(), k.rsa.jwk.get())),
       401, Refusal::Malformed},
      {"oversize", bearer(sign(rs256, with(claims(), "pad", std::string(kMaxTokenBytes, 'x')), k.rsa.jwk.get())), 401,
       Refusal::Malformed},
      {"missing scope", bearer(sign(rs256, with(claims(), "scope", "openid"), k.rsa.jwk.get())), 403, Refusal::Scope},
  };
  // The key set lists one RSA and one EC key, so the token with no kid finds its key as the only
  // ES256 one listed.
  ResourceServer server = server_with(key_set({k.rsa.public_jwk(), k.ec.public_jwk()}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing header is passed as a null pointer; otherwise the header text is passed by
    // address.
    const auto judged = server.authorize(c.authorization ? &*c.authorization : nullptr, kNow);
    if (c.status == 0) {
      // On an unexpected refusal, the failure message prints the reason's numeric value.
      ASSERT_TRUE(judged.has_value()) << static_cast<int>(judged.error().reason);
      EXPECT_EQ(*judged, c.principal);
    } else {
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().status, c.status);
      EXPECT_EQ(judged.error().reason, c.reason);
      // Each refusal must carry exactly the challenge the server builds for that reason, which
      // ties these answers to the challenge test below.
      EXPECT_EQ(judged.error().challenge, server.challenge(c.reason));
    }
  }
}

TEST(ResourceServer, ChallengesAndMetadata) {
  const ResourceServer scoped = server_with("{}", {"mcp:call", "mcp:list"});
  // The well-known part goes between the resource's host and its path "/mcp".
  EXPECT_EQ(scoped.metadata_url(), "https://mcp.example/.well-known/oauth-protected-resource/mcp");
  // With no error to report, the challenge gives resource_metadata and then the configured scopes
  // joined by one space.
  EXPECT_EQ(scoped.challenge(Refusal::Missing),
            R"(Bearer resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp", )"
            R"(scope="mcp:call mcp:list")");
  EXPECT_EQ(scoped.challenge(Refusal::Expired),
            R"(Bearer resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp", )"
            R"(error="invalid_token", scope="mcp:call mcp:list")");
  // For insufficient scope the order differs: the error comes first and resource_metadata last.
  EXPECT_EQ(scoped.challenge(Refusal::Scope),
            R"(Bearer error="insufficient_scope", scope="mcp:call mcp:list", )"
            R"(resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp")");
  // With no scopes configured, the scope parameter is left out entirely.
  const ResourceServer unscoped = server_with("{}", {});
  EXPECT_EQ(unscoped.challenge(Refusal::Missing),
            R"(Bearer resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp")");
  EXPECT_EQ(unscoped.challenge(Refusal::Signature),
            R"(Bearer resource_metadata="https://mcp.example/.well-known/oauth-protected-resource/mcp", )"
            R"(error="invalid_token")");

  // The document names the resource, its single issuer, the scopes and header-only bearer
  // delivery.
  EXPECT_EQ(parse_json(scoped.metadata_document()).value(), (Json{{"resource", kResource},
                                                                  {"authorization_servers", {kIssuer}},
                                                                  {"scopes_supported", {"mcp:call", "mcp:list"}},
                                                                  {"bearer_methods_supported", {"header"}}}));
  // Both the bare well-known path and the one with the resource's path appended are listed.
  EXPECT_EQ(scoped.metadata_paths(), (std::vector<std::string>{"/.well-known/oauth-protected-resource",
                                                               "/.well-known/oauth-protected-resource/mcp"}));
}

// The key set as the issuer serves it, switched by the test; counts fetches.
struct Issuer {
  // The key set text each successful fetch returns; a test may change it between calls.
  std::string document;
  // When set, a fetch fails with "connection refused" instead of returning the document.
  bool down = false;
  int fetches = 0;
  // The steady time the server reads; tests advance it to age keys and to space fetches.
  std::chrono::steady_clock::time_point now{};
  // Lines the server writes for the operator, kept for counting and comparison.
  std::vector<std::string> lines;

  // The server's callbacks capture this Issuer by pointer, so it must outlive the server, and
  // field changes take effect at the next fetch or clock read.
  ResourceServer server() {
    return ResourceServer(
        settings(),
        [this]() -> std::expected<std::string, std::string> {
          ++fetches;
          if (down) return std::unexpected(std::string("connection refused"));
          return document;
        },
        [this] { return now; }, [this](std::string line) { lines.push_back(std::move(line)); });
  }
};

TEST(ResourceServer, TakesUpRotatedKeysWithinTheFetchBound) {
  const Keys& k = keys();
  const SigningKey rotated("RS256", "rsa-2");
  const std::string old_token = bearer(sign({{"alg", "RS256"}, {"kid", "rsa-1"}}, claims(), k.rsa.jwk.get()));
  const std::string new_token = bearer(sign({{"alg", "RS256"}, {"kid", "rsa-2"}}, claims(), rotated.jwk.get()));
  Issuer issuer;
  issuer.document = key_set({k.rsa.public_jwk()});
  ResourceServer server = issuer.server();

  // prime fetches the key set once before any token is judged, giving fetch one.
  server.prime();
  EXPECT_TRUE(server.authorize(&old_token, kNow).has_value());
  EXPECT_EQ(issuer.fetches, 1);

  // The issuer rotates: the first unknown kid fetches again at once, however
  // recent the last fetch. Where waiting is ruled out (the listener's
  // thread), the check says it must wait instead, and fetches nothing.
  issuer.document = key_set({k.rsa.public_jwk(), rotated.public_jwk()});
  issuer.now += 10s;
  EXPECT_FALSE(server.authorize_without_waiting(&new_token, kNow).has_value());
  // The result is nested: an empty outer value means the caller must fall back to authorize, and
  // the inner value holds the usual accept-or-refuse decision.
  EXPECT_TRUE(server.authorize_without_waiting(&old_token, kNow).value().has_value());
  EXPECT_EQ(issuer.fetches, 1);
  EXPECT_TRUE(server.authorize(&new_token, kNow).has_value());
  EXPECT_EQ(issuer.fetches, 2);
  // Once authorize has fetched the rotated set, the new kid is decided without waiting as well.
  EXPECT_TRUE(server.authorize_without_waiting(&new_token, kNow).value().has_value());
  // Many unknown kids in a row cost one fetch per 30 s.
  const std::string stray = bearer(sign({{"alg", "RS256"}, {"kid", "nobody"}}, claims(), k.rsa.jwk.get()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.authorize(&stray, kNow).error().reason, Refusal::UnknownKey);
  EXPECT_EQ(issuer.fetches, 2);
  // 31 s is just past the 30 s spacing, so the first stray call fetches and the other four do not.
  issuer.now += 31s;
  for (int i = 0; i < 5; ++i) (void)server.authorize(&stray, kNow);
  EXPECT_EQ(issuer.fetches, 3);

  // Known keys are fetched again once ten minutes old, on use.
  issuer.now += 9min;
  // Fetch three happened at 41 s. Nine minutes on, the keys are 540 s old and kept; one more
  // minute makes them 600 s old, and that refetches.
  EXPECT_TRUE(server.authorize(&old_token, kNow).has_value());
  EXPECT_EQ(issuer.fetches, 3);
  issuer.now += 1min;
  EXPECT_TRUE(server.authorize(&old_token, kNow).has_value());
  EXPECT_EQ(issuer.fetches, 4);

  // The issuer goes down: known keys still serve, an unknown kid is refused as
  // unavailable with one line for the operator, and the fetch is retried later.
  issuer.down = true;
  issuer.now += 31s;
  EXPECT_EQ(server.authorize(&stray, kNow).error().reason, Refusal::KeysUnavailable);
  // This call falls within the 30 s spacing, so it fetches nothing, yet it still reports the keys
  // as unavailable rather than as an unknown kid.
  EXPECT_EQ(server.authorize(&stray, kNow).error().reason, Refusal::KeysUnavailable);
  // The old token is judged with the keys cached from fetch four, without a fetch.
  EXPECT_TRUE(server.authorize(&old_token, kNow).has_value());
  EXPECT_EQ(issuer.fetches, 5);
  // Two refusals and one failed fetch leave exactly one line, ending in a newline.
  ASSERT_EQ(issuer.lines.size(), 1U);
  EXPECT_EQ(issuer.lines[0], "authorization server's keys unavailable: connection refused\n");
  issuer.down = false;
  issuer.now += 31s;
  // After the spacing, a successful fetch clears the failure, so the stray kid is again simply
  // unknown.
  EXPECT_EQ(server.authorize(&stray, kNow).error().reason, Refusal::UnknownKey);
  EXPECT_EQ(issuer.fetches, 6);
}

TEST(ResourceServer, StartsWithTheIssuerDown) {
  const Keys& k = keys();
  const std::string token = bearer(sign({{"alg", "RS256"}, {"kid", "rsa-1"}}, claims(), k.rsa.jwk.get()));
  Issuer issuer;
  issuer.document = key_set({k.rsa.public_jwk()});
  issuer.down = true;
  ResourceServer server = issuer.server();
  // A failed prime logs its line and leaves no keys, so even a known kid is refused as
  // unavailable.
  server.prime();
  EXPECT_EQ(issuer.lines.size(), 1U);
  EXPECT_EQ(server.authorize(&token, kNow).error().reason, Refusal::KeysUnavailable);
  issuer.down = false;
  // Exactly 30 s later, a retry is allowed and it succeeds.
  issuer.now += 30s;
  EXPECT_TRUE(server.authorize(&token, kNow).has_value());
}

// Threads judging tokens at once, while unknown kids and the keys' age call
// for fetches: every good token is accepted and the fetches stay within the
// bound (run under the thread sanitizer, the shared key set shows no race).
TEST(ResourceServer, JudgesFromManyThreadsAtOnce) {
  const Keys& k = keys();
  const std::string good = bearer(sign({{"alg", "RS256"}, {"kid", "rsa-1"}}, claims(), k.rsa.jwk.get()));
  const std::string stray = bearer(sign({{"alg", "RS256"}, {"kid", "nobody"}}, claims(), k.rsa.jwk.get()));
  const std::string document = key_set({k.rsa.public_jwk()});
  std::atomic<int> fetches{0};
  std::atomic<long> seconds{0};  // each reading of the clock moves it on a second
  // The steady clock moves one second per read, so simulated time advances only as fast as the
  // server reads it.
  ResourceServer server(
      settings(),
      [&]() -> std::expected<std::string, std::string> {
        ++fetches;
        return document;
      },
      [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.fetch_add(1)); }, {});
  std::atomic<int> accepted{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // All threads share one server; accepted counts only good-token checks that succeed.
          if (server.authorize(&good, kNow)) ++accepted;
          (void)server.authorize(&stray, kNow);
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads * kRounds);
  EXPECT_GE(fetches.load(), 2);
  // The bound allows one fetch per 30 s of simulated time plus the first; for example, 95 clock
  // reads allow at most 95/30 + 1 = 4 fetches.
  EXPECT_LE(fetches.load(), static_cast<int>(seconds.load() / 30) + 1);
}

// An issuer's metadata documents, by URL; what else is asked gets a 404.
Get documents(std::map<std::string, std::string> served, std::vector<std::string>& asked) {
  return
      [served = std::move(served), &asked](const std::string& url) -> std::expected<os::HttpGetResponse, std::string> {
        // Every URL asked is recorded in order, so a test can check which discovery URLs were
        // tried.
        asked.push_back(url);
        const auto found = served.find(url);
        // An unknown URL answers 404 with an empty JSON object, which discovery treats as a miss
        // before trying the next document.
        if (found == served.end()) return os::HttpGetResponse{404, "{}"};
        return os::HttpGetResponse{200, found->second};
      };
}

TEST(DiscoverKeySetUrl, ReadsTheIssuersMetadata) {
  const auto metadata = [](const char* issuer, const char* jwks) {
    return to_json_text(Json{{"issuer", issuer}, {"jwks_uri", jwks}});
  };
  struct Case {
    const char* what;
    const char* issuer;
    std::map<std::string, std::string> served;
    std::vector<std::string> asked;
    std::expected<std::string, std::string> found;
  };
  // For an issuer with a path, the well-known segment sits between host and path, and a trailing
  // slash adds no extra slash. The OpenID document is tried only after the first one misses.
  // Metadata must name exactly the configured issuer, trailing slash included. An http jwks_uri on
  // a non-loopback host is refused, while the loopback case's http key URL is accepted. When both
  // documents fail, each URL and status are joined with "; ".
  const Case cases[] = {
      {"well-known part between host and path",
       "https://id.example/tenant/a",
       {{"https://id.example/.well-known/oauth-authorization-server/tenant/a",
         metadata("https://id.example/tenant/a", "https://id.example/keys")}},
       {"https://id.example/.well-known/oauth-authorization-server/tenant/a"},
       "https://id.example/keys"},
      {"OpenID discovery after a 404",
       "http://127.0.0.1:4000/",
       {{"http://127.0.0.1:4000/.well-known/openid-configuration",
         metadata("http://127.0.0.1:4000/", "http://127.0.0.1:4000/jwks")}},
       {"http://127.0.0.1:4000/.well-known/oauth-authorization-server",
        "http://127.0.0.1:4000/.well-known/openid-configuration"},
       "http://127.0.0.1:4000/jwks"},
      {"metadata of another issuer",
       "https://id.example",
       {{"https://id.example/.well-known/oauth-authorization-server",
         metadata("https://id.example/", "https://id.example/keys")}},
       {"https://id.example/.well-known/oauth-authorization-server"},
       std::unexpected(std::string(
           "https://id.example/.well-known/oauth-authorization-server: its issuer is not https://id.example"))},
      {"keys over plain http elsewhere",
       "https://id.example",
       {{"https://id.example/.well-known/oauth-authorization-server",
         metadata("https://id.example", "http://keys.example/jwks")}},
       {"https://id.example/.well-known/oauth-authorization-server"},
       std::unexpected(
           std::string("https://id.example/.well-known/oauth-authorization-server: jwks_uri is not an https URL"))},
      {"nothing served",
       "https://id.example",
       {},
       {"https://id.example/.well-known/oauth-authorization-server",
        "https://id.example/.well-known/openid-configuration"},
       std::unexpected(std::string("https://id.example/.well-known/oauth-authorization-server: status 404; "
                                   "https://id.example/.well-known/openid-configuration: status 404"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    // Settings with no scopes and no configured key set URL, so discovery has to go through the
    // fetcher.
    const OAuthSettings named{c.issuer, kResource, {}, std::nullopt};
    EXPECT_EQ(discover_key_set_url(named, documents(c.served, asked)), c.found);
    EXPECT_EQ(asked, c.asked);
  }
  // A configured key set URL is used as it is.
  std::vector<std::string> asked;
  const OAuthSettings configured{"https://id.example", kResource, {}, "https://keys.example/set"};
  EXPECT_EQ(discover_key_set_url(configured, documents({}, asked)), "https://keys.example/set");
  // A configured URL is returned without asking for any document.
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace vk::oauth
