/*
 * Tests the stdio transport by passing whole input strings through serve against a fake tool
 * server, then checking the newline-delimited JSON-RPC output and the loop's outcome. echo_server
 * supplies one listed tool and a handler that echoes back the name and arguments it was given. The
 * cases cover blank and well-formed lines, and malformed lines that stop the loop with a payload
 * error. They also cover very long and very many lines, queued cancellations under the standard
 * profile, and OS failures on a closed output pipe or a directory read as input.
 */
#include "transport_stdio/transport_stdio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/session.hpp"

namespace vk {
namespace {

using testing_support::FakeToolServer;
using testing_support::kIdentity;
using testing_support::serve;
using testing_support::Session;

// A server whose tool "echo" is listed and whose calls echo what they were
// given; "missing" is refused as a bad payload.
FakeToolServer echo_server() {
  // The listed entry shows up in tools/list as name "echo", description "Echo" and an empty
  // inputSchema object.
  return FakeToolServer({{"echo", "Echo", Json::object(), std::nullopt}},
                        [](const std::string& name, Json arguments, const CancelWatch*) -> FakeToolServer::Answer {
                          // The refusal keeps its code, message and path, and the transport sends
                          // it as an error reply under the request's own id, as the id 4 case
                          // expects.
                          if (name == "missing")
                            return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload, "bad", "$"));
                          // The content object carries the tool name and arguments back, so a
                          // reply shows exactly what the transport passed in, for example "" and
                          // {} when a tools/call has no params.
                          Json content = Json::object();
                          content["name"] = name;
                          content["arguments"] = std::move(arguments);
                          return semantic_authority::ToolResult{std::move(content), false, {}};
                        });
}

// Lines holding only whitespace, including CRLF endings, produce no output at all, while each
// other line gets exactly one reply line.
TEST(Transport, AnswersEachRequestLineOnce) {
  FakeToolServer server = echo_server();
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"", ""},
      {"\n \t\n\xc2\xa0\xe3\x80\x80\n\r\n", ""},
      {R"({"id":1,"method":"runtime/identity"})",
       std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + kIdentity + "}\n"},
      {"{\"id\":\"a\",\"method\":\"runtime/identity\"}\r\n",
       std::string(R"({"id":"a","jsonrpc":"2.0","result":)") + kIdentity + "}\n"},
      {R"({"method":"initialize"})",
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"[1,2]\n7\n",
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":{"z":[1.5,null]},"method":7,"jsonrpc":"1.0"})",
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":{"z":[1.5,null]},"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":true,"method":"tools/list"})",
       R"({"id":true,"jsonrpc":"2.0","result":{"tools":[{"description":"Echo","inputSchema":{},"name":"echo"}]}})"
       "\n"},
      {R"({"id":2,"method":"tools/call"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":{"arguments":{},"name":""},"isError":false,"metadata":{}}})"
       "\n"},
      {R"({"id":3,"method":"tools/call","params":{"name":"t","arguments":[null]}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":{"arguments":[null],"name":"t"},"isError":false,"metadata":{}}})"
       "\n"},
      {R"({"id":4,"method":"tools/call","params":{"name":"missing"}})",
       R"({"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"bad","path":"$"},"id":4,"jsonrpc":"2.0"})"
       "\n"},
  };
  // Output is compared byte for byte, so the key order (error, id, jsonrpc, result) and the single
  // trailing line feed are part of the contract. A non-object line or a missing or non-string
  // method is answered with TOOL_NOT_FOUND. The id is copied verbatim, even when it is an object,
  // or is null when absent, and jsonrpc "1.0" is still answered as "2.0".
  for (const auto& c : cases) {
    const Session session = serve(server, c.input);
    EXPECT_TRUE(session.outcome.has_value()) << c.input;
    EXPECT_EQ(session.output, c.output) << c.input;
  }
}

TEST(Transport, MalformedInputEndsTheLoopWithoutAResponse) {
  FakeToolServer server = echo_server();
  const std::string identity_line = "{\"id\":1,\"method\":\"runtime/identity\"}\n";
  const struct {
    std::string bad_line;
    std::string message;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"id\":1}x", "trailing characters at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"  \xc3", "stream did not contain valid UTF-8"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  // The bad line sits between two good ones, so the test shows the first was answered and that
  // reading stops at the bad line.
  for (const auto& c : cases) {
    std::string input = identity_line;
    input += c.bad_line;
    input += '\n';
    input += identity_line;
    const Session session = serve(server, input);
    // A parse failure is not answered on the wire; it ends serve with INVALID_GATEWAY_PAYLOAD and
    // the parser's message. For example, 128 opening brackets trip the depth limit at column 128.
    ASSERT_FALSE(session.outcome.has_value()) << c.bad_line;
    EXPECT_EQ(session.outcome.error(), ServerError(ServerErrorCode::InvalidGatewayPayload, c.message));
    // The line before was answered; nothing after the bad line was.
    EXPECT_EQ(std::count(session.output.begin(), session.output.end(), '\n'), 1) << c.bad_line;
  }
  // 127 levels are fine.
  const Session deep = serve(server, std::string(127, '[') + std::string(127, ']') + "\n");
  // The 127-deep array parses but is not a request object, so it is answered like any other
  // non-request line; only the outcome is checked here.
  EXPECT_TRUE(deep.outcome.has_value());
}

TEST(Transport, LongLinesAndManyLines) {
  FakeToolServer server = echo_server();
  const std::string big(5 * 1024 * 1024, 'x');
  // Without a final line feed the last line must still be read and answered, and the 5 MiB name
  // must come back whole inside the echoed content.
  std::string input = R"({"id":1,"method":"tools/call","params":{"name":")" + big + "\"}}";  // no final line feed
  const Session session = serve(server, input);
  ASSERT_TRUE(session.outcome.has_value());
  EXPECT_NE(session.output.find(big), std::string::npos);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{\"id\":" + std::to_string(i) + ",\"method\":\"runtime/identity\"}\n";
  const Session lots = serve(server, many);
  EXPECT_EQ(std::count(lots.output.begin(), lots.output.end(), '\n'), 20000);
  // The reply to request 19999 must exist but not open the output, which together with the count
  // of 20000 line feeds means every request was answered.
  EXPECT_EQ(lots.output.rfind("{\"id\":19999,", 0) == std::string::npos, true);
  EXPECT_NE(lots.output.find("{\"id\":19999,"), std::string::npos);
}

// A cancellation read ahead, wherever it waits, withholds the answer of the
// request it names and of no other, and is itself served (unanswered) in its
// turn; one looked at while an earlier request ran still reaches a later one.
TEST(Transport, QueuedCancellationsReachTheRequestsTheyName) {
  FakeToolServer server = echo_server();
  const auto ping = [](const char* id) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})" + "\n";
  };
  const auto cancel = [](const char* id) {
    return std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") + id + "}}\n";
  };
  const auto answer = [](const char* id) { return std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{}})"; };
  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> answered;
    std::vector<std::string> unanswered;
  } cases[] = {
      {"cancels a later request, seen while an earlier one ran",
       ping("1") + ping("2") + cancel("2") + ping("3"),
       {answer("1"), answer("3")},
       {answer("2")}},
      {"two cancellations queued behind their requests",
       ping("1") + ping("2") + cancel("1") + cancel("2") + ping("3"),
       {answer("3")},
       {answer("1"), answer("2")}},
      {"names a string id", ping(R"("a")") + cancel(R"("a")") + ping("2"), {answer("2")}, {answer(R"("a")")}},
      {"names no request that waits", ping("1") + cancel("9") + ping("2"), {answer("1"), answer("2")}, {}},
  };
  for (const auto& c : cases) {
    // Cancellations are honoured here under McpProfile::Standard, where ping is answered with an
    // empty result object.
    const Session session = serve(server, c.input, McpProfile::Standard);
    ASSERT_TRUE(session.outcome.has_value()) << c.what;
    for (const auto& line : c.answered)
      EXPECT_NE(session.output.find(line), std::string::npos) << c.what << ": " << line;
    for (const auto& line : c.unanswered)
      EXPECT_EQ(session.output.find(line), std::string::npos) << c.what << ": " << line;
    // The line count equals the number of expected answers, so neither a withheld request nor the
    // cancellation notice itself adds any output.
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(session.output, '\n')), c.answered.size()) << c.what;
  }
}

TEST(Transport, ClosedOutputIsAWriteFailure) {
  const FakeToolServer server = echo_server();
  const auto outcome = testing_support::serve_into_closed_pipe(server, "{\"id\":1,\"method\":\"runtime/identity\"}\n",
                                                               McpProfile::Default);
  ASSERT_FALSE(outcome.has_value());
  // A write to a closed pipe fails the loop with OsFailure carrying the OS message.
  EXPECT_EQ(outcome.error(), ServerError(ServerErrorCode::OsFailure, "Broken pipe (os error 32)"));
  // Reported under the code it always had.
  EXPECT_EQ(outcome.error().to_string(), "AUTHORITY_ERROR: Broken pipe (os error 32)");
}

TEST(Transport, UnreadableInputIsAReadFailure) {
  const FakeToolServer server = echo_server();
  const auto outcome = testing_support::serve_from_directory(server, McpProfile::Default);
  ASSERT_FALSE(outcome.has_value());
  // A read error is reported as INVALID_GATEWAY_PAYLOAD with the OS message, unlike write errors,
  // which use OsFailure.
  EXPECT_EQ(outcome.error(), ServerError(ServerErrorCode::InvalidGatewayPayload, "Is a directory (os error 21)"));
}

}  // namespace
}  // namespace vk
