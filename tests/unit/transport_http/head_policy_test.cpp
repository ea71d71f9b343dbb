// What the HTTP head alone decides, case by case: which requests are refused
// before their body is read, and which token a request presented.
#include "transport_http/head_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vk::http {
namespace {

HttpSettings settings_with_token() {
  HttpSettings settings;
  settings.host = "127.0.0.1";
  settings.max_body_bytes = 100;
  settings.allowed_origins = {"https://app.example"};
  settings.allowed_hosts = {"mcp.example"};
  settings.tokens = {"first-secret", "second-secret"};
  return settings;
}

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
    EXPECT_EQ(verdict.reply ? verdict.reply->status : 0, c.status) << c.what;
    if (verdict.reply && verdict.reply->status >= 400) {
      const auto body = parse_json(verdict.reply->body);
      ASSERT_TRUE(body) << c.what;
      EXPECT_TRUE((*body)["error"]["code"].is_number_integer()) << c.what;
    }
    if (!verdict.reply) {
      EXPECT_TRUE(verdict.token) << c.what;
    }
  }
  const HeadVerdict unauthorised = screen_head(settings, 8080, {"POST", "/mcp", {}, {}});
  ASSERT_TRUE(unauthorised.reply);
  EXPECT_EQ(unauthorised.reply->headers.at(0), (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
  EXPECT_EQ(screen_head(settings, 8080, post({})).token, 1U);
}

}  // namespace
}  // namespace vk::http
