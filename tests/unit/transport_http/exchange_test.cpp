// The MCP side of the HTTP mapping, case by case: how a body and its
// protocol headers agree, and which status an outcome gets.
#include "mcp/cancellation.hpp"
#include "transport_http/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vk::http {
namespace {

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

std::string modern_call(const char* name) {
  return std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")") + name + "\"," +
         kModernMeta + "}}";
}

struct BodyCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;  // 0: read and passed on
  int code;    // the JSON-RPC error code when refused with a body
};

// Each row changes the agreeing header set in one place at most, so a refusal can be traced to
// that one field; a passing row yields status 0 and no error body.
TEST(ReadMessage, HeadersMustAgreeWithTheBody) {
  // The baseline header set that agrees with modern_call("text_slugify"); `with` and `without`
  // derive every other current-era row from it.
  const std::vector<std::pair<std::string, std::string>> modern = {
      {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "text_slugify"}};
  // Replaces the value of every field named `name`, so a name that is not in the baseline leaves
  // the list unchanged.
  const auto with = [&](const char* name, const char* value) {
    auto headers = modern;
    for (auto& field : headers) {
      if (field.first == name) field.second = value;
    }
    return headers;
  };
  // Drops every field named `name`, which makes the "header missing" rows.
  const auto without = [&](const char* name) {
    auto headers = modern;
    std::erase_if(headers, [&](const auto& field) { return field.first == name; });
    return headers;
  };
  // Outcomes, row by row: any protocol header that is missing, differs from the body, or whose
  // encoded name does not decode gives 400 with -32020. Legacy bodies with no version header or a
  // legacy one pass, while an unknown version gives -32600 (invalid request). A current version
  // header on a body without the _meta envelope gives -32602 (invalid params). A batch is refused,
  // bodies that fail to parse or are not UTF-8 give -32700 (parse error), and a client's response
  // is accepted with 202 and no error body.
  const BodyCase cases[] = {
      {"current era, all headers agree", modern, modern_call("text_slugify"), 0, 0},
      {"name in the base64 form", with("Mcp-Name", "=?base64?dGV4dF9zbHVnaWZ5?="), modern_call("text_slugify"), 0, 0},
      {"non-ASCII name in the base64 form", with("Mcp-Name", "=?base64?w6k=?="), modern_call("\xC3\xA9"), 0, 0},
      {"malformed base64", with("Mcp-Name", "=?base64?w6k?="), modern_call("\xC3\xA9"), 400, -32020},
      {"version header missing", without("MCP-Protocol-Version"), modern_call("text_slugify"), 400, -32020},
      {"version header differs", with("MCP-Protocol-Version", "2025-11-25"), modern_call("text_slugify"), 400, -32020},
      {"method header differs", with("Mcp-Method", "tools/list"), modern_call("text_slugify"), 400, -32020},
      {"name header missing", without("Mcp-Name"), modern_call("text_slugify"), 400, -32020},
      {"name header differs", with("Mcp-Name", "other"), modern_call("text_slugify"), 400, -32020},
      {"legacy without a version header", {}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 0, 0},
      {"legacy with a legacy header",
       {{"MCP-Protocol-Version", "2025-06-18"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       0,
       0},
      {"legacy with an unknown header",
       {{"MCP-Protocol-Version", "1999-01-01"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       400,
       -32600},
      {"current header without an envelope",
       {{"MCP-Protocol-Version", "2026-07-28"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       400,
       -32602},
      {"a batch", {}, R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", 400, -32600},
      {"not JSON", {}, "{", 400, -32700},
      {"not UTF-8", {}, "{\"a\":\"\xFF\"}", 400, -32700},
      {"a client's response", {}, R"({"jsonrpc":"2.0","id":1,"result":{}})", 202, 0},
  };
  for (const auto& c : cases) {
    // Only the header fields vary between rows; the method and path are fixed at POST /mcp.
    const RequestHead head{"POST", "/mcp", c.headers, {}};
    const auto message = read_message(head, c.body);
    // A message that was read counts as status 0, so passing and refused rows are compared on one
    // scale.
    EXPECT_EQ(message ? 0 : message.error().status, c.status) << c.what;
    // Rows with code 0 carry no JSON-RPC error to check, even when their status is not 0, as with
    // the 202 for a response.
    if (!message && c.code != 0) {
      // The refusal body must itself parse as JSON, with error.code equal to the row's code.
      const auto body = parse_json(message.error().body);
      ASSERT_TRUE(body) << c.what;
      EXPECT_EQ((*body)["error"]["code"], c.code) << c.what;
    }
  }
}

// The same failure kind can map to a different HTTP status by era: MethodNotServed is 404 in the
// current era but 200 in the legacy one. In the legacy era, BadEnvelope and UnsupportedVersion
// give 400. In the current era, BadParams and ToolFailure stay 200.
TEST(ReplyFor, StatusFollowsTheOutcome) {
  // Builds an outcome with id 3 and a fixed server error, so that only the era and the failure
  // kind vary from one check to the next.
  const auto outcome = [](Era era, std::optional<FailureKind> kind) {
    RequestOutcome out;
    out.id = 3;
    out.method = "m";
    out.era = era;
    if (kind) {
      out.answer = std::unexpected(RequestFailure{*kind, ServerError(ServerErrorCode::ToolNotFound, "no")});
    } else {
      out.answer = RequestResult(Json::object());
    }
    return out;
  };
  EXPECT_EQ(reply_for(outcome(Era::Current, std::nullopt)).status, 200);
  EXPECT_EQ(reply_for(outcome(Era::Current, FailureKind::MethodNotServed)).status, 404);
  EXPECT_EQ(reply_for(outcome(Era::Legacy, FailureKind::MethodNotServed)).status, 200);
  EXPECT_EQ(reply_for(outcome(Era::Legacy, FailureKind::BadEnvelope)).status, 400);
  EXPECT_EQ(reply_for(outcome(Era::Legacy, FailureKind::UnsupportedVersion)).status, 400);
  EXPECT_EQ(reply_for(outcome(Era::Current, FailureKind::BadParams)).status, 200);
  EXPECT_EQ(reply_for(outcome(Era::Current, FailureKind::ToolFailure)).status, 200);
  // Left otherwise default, a notification outcome gets 202 with an empty body; its id, era and
  // answer are never set.
  RequestOutcome notification;
  notification.notification = true;
  const Reply accepted = reply_for(std::move(notification));
  EXPECT_EQ(accepted.status, 202);
  EXPECT_TRUE(accepted.body.empty());
}

TEST(Cancellation, RecognisedByReadingTheMessage) {
  // 70000 spaces between the "method" key and its colon, so a reader that looks only a short way
  // past the key cannot find the method name.
  const std::string padding(70000, ' ');
  // The expected id is its JSON text: the number 7 is "7", the string "a" is "\"a\"", and nothing
  // is expected when the message is not a cancellation notification.
  const struct {
    const char* what;
    std::string body;
    std::optional<std::string> id;
  } cases[] = {
      {"plain", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})", "7"},
      {"escaped slash", R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":7}})", "7"},
      {"escaped letters", R"({"method":"\u006eotifications/cancelle\u0064","params":{"requestId":"a"}})", R"("a")"},
      {"spaced out beyond any small bound",
       "{\n  \"method\"" + padding + ":\"notifications/cancelled\",\n  \"params\": {\"requestId\": 1.5}\n}", "1.5"},
      {"another method", R"({"method":"notifications/progress","params":{"requestId":7}})", std::nullopt},
      {"the name only in a value", R"({"method":"ping","params":{"note":"notifications/cancelled"}})", std::nullopt},
      {"a request, not a notification", R"({"id":1,"method":"notifications/cancelled","params":{"requestId":7}})",
       std::nullopt},
      {"no request id", R"({"method":"notifications/cancelled","params":{}})", std::nullopt},
      {"an id that is no id", R"({"method":"notifications/cancelled","params":{"requestId":[7]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = parse_json(c.body);
    ASSERT_TRUE(message) << c.what;
    // Escaped characters count once decoded, but the name found elsewhere than as the method value
    // does not. A message with an id is a request and is not taken as a cancellation, and a
    // requestId that is neither a number nor a string names nothing.
    EXPECT_EQ(cancelled_request_id(*message), c.id) << c.what;
    // The request record read from the same message names the same id.
    EXPECT_EQ(cancelled_request_id(read_request(*message)), c.id) << c.what;
  }
}

TEST(Sessions, OnlyAUsableValueNamesASession) {
  // A value exactly kMaxSessionIdLength long is accepted; the row with one character more is
  // refused.
  const std::string longest(kMaxSessionIdLength, 'k');
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> session;
  } cases[] = {
      {"issued form", {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}, "0123456789abcdef0123456789abcdef"},
      {"any visible ASCII, name in any case", {{"mcp-session-id", "A!~z"}}, "A!~z"},
      {"the longest taken", {{"Mcp-Session-Id", longest}}, longest},
      {"none", {}, std::nullopt},
      {"empty", {{"Mcp-Session-Id", ""}}, std::nullopt},
      {"too long", {{"Mcp-Session-Id", longest + "k"}}, std::nullopt},
      {"a space", {{"Mcp-Session-Id", "a b"}}, std::nullopt},
      {"a control character", {{"Mcp-Session-Id", "a\x01"}}, std::nullopt},
      {"not ASCII", {{"Mcp-Session-Id", "\xC3\xA9"}}, std::nullopt},
      {"two of them", {{"Mcp-Session-Id", "a"}, {"Mcp-Session-Id", "a"}}, std::nullopt},
  };
  // A session is named only when the headers hold exactly one Mcp-Session-Id field (its name
  // matched in any case) whose value is non-empty visible ASCII with no space and within the
  // length bound. Two fields are refused even when their values are equal.
  for (const auto& c : cases) EXPECT_EQ(session_of(RequestHead{"POST", "/mcp", c.headers, {}}), c.session) << c.what;
}

TEST(Sessions, OnlyALegacyInitializeAnsweredWithAResultOpensOne) {
  const auto outcome = [](const char* method, Era era, bool succeeded) {
    RequestOutcome out;
    out.id = 1;
    out.method = method;
    out.era = era;
    if (succeeded) {
      out.answer = RequestResult(Json::object());
    } else {
      out.answer = std::unexpected(
          RequestFailure{FailureKind::MethodNotServed, ServerError(ServerErrorCode::ToolNotFound, "no")});
    }
    return out;
  };
  // Only a legacy-era initialize answered with a result opens a session. A failed initialize,
  // another method, or a successful one marked cancelled opens none, and the current-era
  // initialize is tried only as a failure.
  EXPECT_TRUE(opens_session(outcome("initialize", Era::Legacy, true)));
  EXPECT_FALSE(opens_session(outcome("initialize", Era::Current, false)));
  EXPECT_FALSE(opens_session(outcome("initialize", Era::Legacy, false)));
  EXPECT_FALSE(opens_session(outcome("tools/list", Era::Legacy, true)));
  RequestOutcome cancelled = outcome("initialize", Era::Legacy, true);
  cancelled.cancelled = true;
  EXPECT_FALSE(opens_session(cancelled));
}

TEST(CancelledReply, AnEmptyStreamUnlessOnlyJsonIsAccepted) {
  const struct {
    const char* accept;  // nullptr: no Accept header
    int status;
    const char* content_type;  // nullptr: none
  } cases[] = {
      {nullptr, 200, "text/event-stream"},
      {"application/json, text/event-stream", 200, "text/event-stream"},
      {"Text/Event-Stream; q=1", 200, "text/event-stream"},
      {"*/*", 200, "text/event-stream"},
      {"text/*", 200, "text/event-stream"},
      {"application/json", 202, nullptr},
      {"application/json, application/*", 202, nullptr},
  };
  for (const auto& c : cases) {
    RequestHead head{"POST", "/mcp", {}, {}};
    // The null row sends no Accept field at all, which counts as accepting the stream.
    if (c.accept != nullptr) head.headers.emplace_back("Accept", c.accept);
    const Reply reply = cancelled_reply(head);
    EXPECT_EQ(reply.status, c.status) << (c.accept != nullptr ? c.accept : "no Accept");
    EXPECT_TRUE(reply.body.empty());
    // Finds the first Content-Type field by projecting each header pair to its name.
    const auto type =
        std::ranges::find(reply.headers, std::string("Content-Type"), [](const auto& f) { return f.first; });
    EXPECT_EQ(type != reply.headers.end() ? std::optional(type->second) : std::nullopt,
              c.content_type != nullptr ? std::optional<std::string>(c.content_type) : std::nullopt);
  }
}

// An unset or empty value means stdio, and names are matched exactly and in case, so "HTTP" is
// refused with an error whose text names the environment variable.
TEST(Settings, TransportNames) {
  EXPECT_EQ(transport_from_text(std::nullopt), Transport::Stdio);
  EXPECT_EQ(transport_from_text(""), Transport::Stdio);
  EXPECT_EQ(transport_from_text("stdio"), Transport::Stdio);
  EXPECT_EQ(transport_from_text("http"), Transport::Http);
  const auto refused = transport_from_text("HTTP");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "STDIO_GATEWAY_INELIGIBLE: VELLUMARK_TRANSPORT must be \"http\", \"stdio\" or unset");
}

}  // namespace
}  // namespace vk::http
