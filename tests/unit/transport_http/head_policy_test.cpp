// What the HTTP head alone decides, case by case: which requests are refused
// before their body is read, and which token a request presented.
#include "transport_http/head_policy.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::http {
namespace {

// Every case shares these settings: a body bound of 100 bytes, one listed origin, one listed host
// and two static tokens. The bind address together with the port handed to screen_head (8080)
// makes an acceptable Host.
HttpSettings settings_with_token() {
  HttpSettings settings;
  settings.host = "127.0.0.1";
  settings.max_body_bytes = 100;
  settings.allowed_origins = {"https://app.example"};
  settings.allowed_hosts = {"mcp.example"};
  settings.tokens = {"first-secret", "second-secret"};
  return settings;
}

// A POST to /mcp with a JSON content type and the second static token. The `extra` fields come
// after these, so an extra field with the same name adds a second occurrence rather than replacing
// the first.
RequestHead post(std::vector<std::pair<std::string, std::string>> extra) {
  RequestHead head{
      "POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Bearer second-secret"}}, {}};
  for (auto& field : extra) head.headers.push_back(std::move(field));
  return head;
}

struct HeadCase {
  const char* what;
  RequestHead head;
  int status;  // 0: passed on to the body
};

TEST(ScreenHead, RefusesByHeadAlone) {
  const HttpSettings settings = settings_with_token();
  // The path and method are judged before the token: the 404 and 405 rows carry no Authorization
  // and still get those codes. Origins and hosts pass when they are loopback or listed, in any
  // case. Loopback origins pass on any port, but a loopback host needs the bound port or none. The
  // scheme name "bearer" is matched in any case, Accept must admit JSON or the stream, and a
  // Content-Length equal to the bound passes while one byte more gives 413.
  const HeadCase cases[] = {
      {"plain request", post({}), 0},
      {"health check needs nothing", {"GET", "/healthz", {}, {}}, 200},
      {"unknown path", {"POST", "/other", {}, {}}, 404},
      {"GET on the endpoint", {"GET", "/mcp", {}, {}}, 405},
      {"DELETE on the endpoint", {"DELETE", "/mcp", {}, {}}, 405},
      {"loopback origin, any port", post({{"Origin", "http://localhost:5173"}}), 0},
      {"loopback v4 origin", post({{"Origin", "https://127.0.0.2"}}), 0},
      {"loopback v6 origin", post({{"Origin", "http://[::1]:80"}}), 0},
      {"listed origin, any case", post({{"Origin", "HTTPS://APP.example"}}), 0},
      {"foreign origin", post({{"Origin", "http://evil.example"}}), 403},
      {"origin that only starts like loopback", post({{"Origin", "http://localhost.evil.example"}}), 403},
      {"null origin", post({{"Origin", "null"}}), 403},
      {"two origins", post({{"Origin", "http://localhost"}, {"Origin", "http://localhost"}}), 403},
      {"bind address with our port", post({{"Host", "127.0.0.1:8080"}}), 0},
      {"localhost without port", post({{"Host", "localhost"}}), 0},
      {"listed host", post({{"Host", "MCP.example"}}), 0},
      {"rebinding host", post({{"Host", "evil.example:8080"}}), 403},
      {"our host on another port", post({{"Host", "127.0.0.1:9"}}), 403},
      {"no token", {"POST", "/mcp", {{"Content-Type", "application/json"}}, {}}, 401},
      {"wrong token",
       {"POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Bearer first"}}, {}},
       401},
      {"token with another scheme",
       {"POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Basic first-secret"}}, {}},
       401},
      {"JSON with a charset",
       {"POST",
        "/mcp",
        {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Authorization", "bearer first-secret"}},
        {}},
       0},
      {"text body",
       {"POST", "/mcp", {{"Content-Type", "text/plain"}, {"Authorization", "Bearer first-secret"}}, {}},
       415},
      {"no content type", {"POST", "/mcp", {{"Authorization", "Bearer first-secret"}}, {}}, 415},
      {"accepts the stream only", post({{"Accept", "text/event-stream"}}), 0},
      {"accepts anything", post({{"Accept", "text/html, */*;q=0.1"}}), 0},
      {"accepts neither", post({{"Accept", "text/html"}}), 406},
      {"announced body too large",
       [] {
         RequestHead h = post({});
         h.content_length = 101;
         return h;
       }(),
       413},
      {"announced body at the bound",
       [] {
         RequestHead h = post({});
         h.content_length = 100;
         return h;
       }(),
       0},
  };
  for (const auto& c : cases) {
    const HeadVerdict verdict = screen_head(settings, 8080, c.head);
    // No reply means the head was passed on to the body, written here as status 0.
    EXPECT_EQ(verdict.reply ? verdict.reply->status : 0, c.status) << c.what;
    // Every refusal at 400 or above carries a JSON body whose error.code is an integer.
    if (verdict.reply && verdict.reply->status >= 400) {
      const auto body = parse_json(verdict.reply->body);
      ASSERT_TRUE(body) << c.what;
      EXPECT_TRUE((*body)["error"]["code"].is_number_integer()) << c.what;
    }
    // A head that is passed on always names the static token it matched.
    if (!verdict.reply) {
      EXPECT_TRUE(verdict.token) << c.what;
    }
  }
  // A head with no fields gets a reply whose first header is the Bearer challenge, although it
  // also lacks a content type.
  const HeadVerdict unauthorised = screen_head(settings, 8080, {"POST", "/mcp", {}, {}});
  ASSERT_TRUE(unauthorised.reply);
  EXPECT_EQ(unauthorised.reply->headers.at(0), (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
  // post() presents the second listed token, and the verdict names it by its zero-based index, 1.
  EXPECT_EQ(screen_head(settings, 8080, post({})).token, 1U);
}

// With an authorization server, a token that is not a static one goes to its
// check, whose refusal is sent with its challenge; the metadata needs no token.
TEST(ScreenHead, AsksTheBearerCheckAfterTheStaticTokens) {
  HttpSettings settings = settings_with_token();
  std::vector<std::optional<std::string>> asked;
  // The check records what it was handed (nothing when no Authorization field was sent). It
  // accepts "Bearer good" as principal "agent-7", refuses "Bearer narrow" with 403 for scope, and
  // refuses everything else with 401.
  settings.bearer =
      BearerAuthorization{[&asked](const std::string* authorization) -> std::expected<std::string, BearerRefused> {
                            asked.emplace_back(authorization != nullptr ? std::optional(*authorization) : std::nullopt);
                            if (authorization == nullptr)
                              return std::unexpected(BearerRefused{401, "Bearer m", BearerRefusal::Missing});
                            if (*authorization == "Bearer good") return "agent-7";
                            if (*authorization == "Bearer narrow")
                              return std::unexpected(BearerRefused{403, "Bearer s", BearerRefusal::Scope});
                            return std::unexpected(BearerRefused{401, "Bearer i", BearerRefusal::Signature});
                          },
                          R"({"resource":"r"})",
                          {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"},
                          {}};
  const auto with_authorization = [](std::vector<std::string> values) {
    RequestHead head{"POST", "/mcp", {{"Content-Type", "application/json"}}, {}};
    for (auto& value : values) head.headers.emplace_back("Authorization", std::move(value));
    return head;
  };
  struct Case {
    const char* what;
    RequestHead head;
    int status;  // 0: passed on
    std::optional<std::string> asked;  // what the check was handed; nothing: not asked
    const char* challenge = nullptr;
  };
  // A static token is matched first, so the check is not asked for it. With two Authorization
  // fields the check is handed an empty string and refuses it.
  const Case cases[] = {
      {"static token, check not asked", with_authorization({"Bearer first-secret"}), 0, std::nullopt},
      {"accepted by the check", with_authorization({"Bearer good"}), 0, "Bearer good"},
      {"no header", with_authorization({}), 401, std::nullopt, "Bearer m"},
      {"refused", with_authorization({"Bearer forged"}), 401, "Bearer forged", "Bearer i"},
      {"lacks a scope", with_authorization({"Bearer narrow"}), 403, "Bearer narrow", "Bearer s"},
      {"two headers", with_authorization({"Bearer good", "Bearer good"}), 401, "", "Bearer i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked.clear();
    const HeadVerdict verdict = screen_head(settings, 8080, c.head);
    EXPECT_EQ(verdict.reply ? verdict.reply->status : 0, c.status);
    if (c.status == 0) {
      // A passed head either matched a static token, with the check never asked, or was accepted
      // by the check and carries the principal it returned.
      EXPECT_TRUE(asked.empty() ? verdict.token.has_value() : verdict.principal == "agent-7");
      continue;
    }
    // Each refused case asked the check exactly once, including the one with no header, where it
    // was handed a null pointer.
    ASSERT_EQ(asked.size(), 1U);
    if (c.asked) {
      EXPECT_EQ(asked.front(), c.asked);
    }
    // The only reply header is the check's own challenge, in place of the plain "Bearer" one that
    // static tokens get.
    EXPECT_EQ(verdict.reply->headers,
              (std::vector<std::pair<std::string, std::string>>{{"WWW-Authenticate", c.challenge}}));
    EXPECT_TRUE(verdict.bearer_refusal.has_value());
    // The body is the static token's refusal, under the same code.
    EXPECT_EQ(parse_json(verdict.reply->body).value()["error"]["code"],
              parse_json(screen_head(settings_with_token(), 8080, c.head).reply->body).value()["error"]["code"]);
  }

  // GET and HEAD both serve the document at either listed path, and POST gets 405. The origin
  // check still applies here, and any path beyond the listed ones is unknown.
  const Case metadata[] = {
      {"document", {"GET", "/.well-known/oauth-protected-resource/mcp", {}, {}}, 200, std::nullopt},
      {"document at the bare path", {"HEAD", "/.well-known/oauth-protected-resource", {}, {}}, 200, std::nullopt},
      {"posted to", {"POST", "/.well-known/oauth-protected-resource", {}, {}}, 405, std::nullopt},
      {"foreign origin",
       {"GET", "/.well-known/oauth-protected-resource/mcp", {{"Origin", "http://evil.example"}}, {}},
       403,
       std::nullopt},
      {"another resource's path", {"GET", "/.well-known/oauth-protected-resource/other", {}, {}}, 404, std::nullopt},
  };
  for (const Case& c : metadata) {
    SCOPED_TRACE(c.what);
    const HeadVerdict verdict = screen_head(settings, 8080, c.head);
    ASSERT_TRUE(verdict.reply);
    EXPECT_EQ(verdict.reply->status, c.status);
    if (c.status == 200) {
      // The body is exactly the metadata text held in the settings.
      EXPECT_EQ(verdict.reply->body, settings.bearer->metadata_document);
    }
  }
  // Without an authorization server the paths are unknown.
  EXPECT_EQ(screen_head(settings_with_token(), 8080, metadata[0].head).reply->status, 404);

  // A check that would wait for the server's keys is left to the worker:
  // the head passes on unanswered, its principal not yet known.
  settings.bearer->check_now = [](const std::string*) -> std::optional<std::expected<std::string, BearerRefused>> {
    // A check_now that gives no answer stands for a check that could only finish by waiting.
    return std::nullopt;
  };
  // The head is not answered: it is marked for the worker with no principal yet, and the full
  // check decides there.
  const HeadVerdict waiting = screen_head(settings, 8080, with_authorization({"Bearer good"}));
  EXPECT_FALSE(waiting.reply.has_value());
  EXPECT_TRUE(waiting.check_on_worker);
  EXPECT_FALSE(waiting.principal.has_value());
}

}  // namespace
}  // namespace vk::http
