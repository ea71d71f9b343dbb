// The VELLUMARK_OAUTH_* variables: what start-up accepts and how it refuses.
#include "oauth/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::oauth {
namespace {

TEST(OAuthSettings, ReadsOrRefusesTheVariables) {
  struct Case {
    const char* what;
    OAuthVariables texts;
    // False stands for serving over standard input and output, where any OAuth variable is
    // refused.
    bool over_http;
    const char* refusal;  // nullptr: accepted
  };
  // The scopes text repeats mcp:call and contains a double space, to show splitting on runs of
  // spaces and dropping repeats, which is checked at the end.
  const auto full = [](const char* issuer, const char* resource) {
    return OAuthVariables{issuer, resource, "mcp:call  mcp:list mcp:call", std::nullopt};
  };
  // Accepted cases include no variables at all and an empty issuer, which counts as unset. Plain
  // http is allowed only for loopback hosts, shown with an IPv4 address and a bracketed IPv6
  // address; a host that merely starts with "localhost" is refused. A resource or key URL needs an
  // issuer, and an issuer needs a resource. The issuer may carry neither query nor fragment, and
  // the resource may carry no fragment and no user information.
  const Case cases[] = {
      {"nothing set", {}, true, nullptr},
      {"empty issuer is unset", {"", std::nullopt, std::nullopt, std::nullopt}, true, nullptr},
      {"https issuer", full("https://id.example/realms/x", "https://mcp.example/mcp"), true, nullptr},
      {"loopback http", full("http://127.0.0.1:8080", "http://[::1]:9000/mcp"), true, nullptr},
      {"resource without issuer",
       {std::nullopt, "https://mcp.example/mcp", std::nullopt, std::nullopt},
       true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_RESOURCE needs VELLUMARK_OAUTH_ISSUER"},
      {"keys URL without issuer",
       {std::nullopt, std::nullopt, std::nullopt, "https://id.example/keys"},
       true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_JWKS_URL needs VELLUMARK_OAUTH_ISSUER"},
      {"over standard input and output", full("https://id.example", "https://mcp.example/mcp"), false,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_* variables apply only when serving over HTTP"},
      {"issuer without resource",
       {"https://id.example", std::nullopt, std::nullopt, std::nullopt},
       true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_RESOURCE must be set with VELLUMARK_OAUTH_ISSUER"},
      {"plain http issuer", full("http://id.example", "https://mcp.example/mcp"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_ISSUER must be an absolute https URL without query or fragment "
       "(http only for a loopback host)"},
      {"issuer with a query", full("https://id.example/?x=1", "https://mcp.example/mcp"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_ISSUER must be an absolute https URL without query or fragment "
       "(http only for a loopback host)"},
      {"host that only starts like loopback", full("http://localhost.example", "https://mcp.example/mcp"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_ISSUER must be an absolute https URL without query or fragment "
       "(http only for a loopback host)"},
      {"resource with a fragment", full("https://id.example", "https://mcp.example/mcp#x"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_RESOURCE must be an absolute https URL without fragment "
       "(http only for a loopback host)"},
      {"relative resource", full("https://id.example", "/mcp"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_RESOURCE must be an absolute https URL without fragment "
       "(http only for a loopback host)"},
      {"resource with user information", full("https://id.example", "https://me@mcp.example/mcp"), true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_RESOURCE must be an absolute https URL without fragment "
       "(http only for a loopback host)"},
      {"scope with a quote",
       {"https://id.example", "https://mcp.example/mcp", R"(a"b)", std::nullopt},
       true,
       "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_OAUTH_SCOPES must be scope names separated by spaces, without quotes or "
       "backslashes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = oauth_settings_from_variables(c.texts, c.over_http);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().to_string();
    } else {
      ASSERT_FALSE(read.has_value());
      // The refusal is compared as its full text: the code name, a colon, then the message.
      EXPECT_EQ(read.error().to_string(), c.refusal);
    }
  }
  const auto read = oauth_settings_from_variables(full("https://id.example", "https://mcp.example/mcp"), true);
  // Success nests an optional inside the expected, so an accepted read alone does not mean
  // settings were produced; this full case must produce them.
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Scopes come out split on spaces in first-seen order, with the repeated mcp:call kept once.
  EXPECT_EQ((*read)->scopes, (std::vector<std::string>{"mcp:call", "mcp:list"}));
}

}  // namespace
}  // namespace vk::oauth
