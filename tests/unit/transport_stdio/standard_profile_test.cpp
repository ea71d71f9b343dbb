// The standard profile's answers, line in and bytes out through the line
// loop, beside the default wire's bytes, which must not move.
#include "mcp/render_standard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/session.hpp"
#include "mcp/profile.hpp"

namespace vk {
namespace {

using semantic_authority::ToolResult;
using testing_support::FakeToolServer;
using testing_support::kIdentity;
using testing_support::serve;
using testing_support::Session;

// A server whose tools answer by name: "ok" and "failed" return results, the
// other names return the error a real server gives for that kind of failure.
FakeToolServer scripted_server() {
  // Tool "t" has an empty object as its schema and no title; "u" requires "a" and has the title
  // "Title". In the standard profile the listing turns t's schema into {"type":"object"}, while
  // the default profile leaves it as {}.
  return FakeToolServer(
      {{"t", "T", Json::object(), std::nullopt},
       {"u", "U", Json::parse(R"({"type":"object","required":["a"]})"), "Title"}},
      [](const std::string& name, Json arguments, const CancelWatch*) -> FakeToolServer::Answer {
        // Both names give a ToolResult whose envelope echoes the arguments under "got". The second
        // field is the error flag, true only for "failed". The metadata records tool_name, which
        // the standard profile shows under _meta "vellumark.dev/metadata".
        if (name == "ok" || name == "failed") {
          Json envelope = Json::object();
          envelope["ok"] = name == "ok";
          envelope["got"] = std::move(arguments);
          return ToolResult{std::move(envelope), name == "failed", {{"tool_name", name}}};
        }
        // An error with a path; the standard profile answers it as an isError result whose
        // structuredContent keeps "$.protocol".
        if (name == "payload") {
          return std::unexpected(
              ServerError(ServerErrorCode::InvalidGatewayPayload, "protocol must be vk.service.call.v1", "$.protocol"));
        }
        // No path is given here, so structuredContent shows "path":null.
        if (name == "backend") {
          return std::unexpected(ServerError(ServerErrorCode::AuthorityError, "backend error: store down"));
        }
        // Any other name, including the empty name of a tools/call without params, ends here. The
        // standard profile answers this as a -32602 error rather than a result: call("nothing")
        // gives "tool not found: nothing", and the id-8 case gives "tool not found: ".
        return std::unexpected(ServerError(ServerErrorCode::ToolNotFound, "tool not found: " + name));
      });
}

// Builds the exact bytes of one standard-profile error line, keys in sorted order, ending in a
// newline. `path` and `id` are raw JSON text, so callers pass "null" or a quoted string such as
// "\"$.id\"". `message` is spliced in raw, so quotes in it arrive already escaped.
std::string error_line(const std::string& id, int code, const std::string& text, const std::string& message,
                       const std::string& path = "null") {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"data":{"code":")" + text + R"(","path":)" + path +
         R"(},"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})"
         "\n";
}

// `result` is raw JSON text placed after the id and version, matching the sorted key order of the
// writer.
std::string result_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}\n";
}

// Every method and every kind of failure, line in, bytes out.
TEST(StandardProfile, AnswersEachKindOfRequest) {
  // Each test makes its own server, so the call record read at the end holds only this test's
  // calls.
  FakeToolServer server = scripted_server();
  // Dumping the instructions as JSON keeps their quotes and escapes, so the text can be spliced
  // straight into expected output.
  const std::string instructions = Json(standard_initialize_result(Json::object())["instructions"]).dump();
  // The initialize result as the standard profile writes it, with the protocol version it settled
  // on filled in.
  const auto initialized = [&](const std::string& version) {
    return R"({"capabilities":{"tools":{"listChanged":false}},"instructions":)" + instructions +
           R"(,"protocolVersion":")" + version +
           R"(","serverInfo":{"name":"vk-service-mcp-server","title":"Vellumark service catalogue","version":"0.1.13"}})";
  };
  // The server description as it appears under io.modelcontextprotocol/serverInfo in current-era
  // results.
  const std::string server_info =
      R"({"name":"vk-service-mcp-server","title":"Vellumark service catalogue","version":"0.1.13"})";
  // A current-era request with id 5; `head` opens the message after the id and
  // either ends it or leaves params open for the envelope.
  const auto current = [](const std::string& head) {
    // The final two braces close both _meta and params.
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})";
    // A head ending in a comma has opened params itself, for example with a tool name, so the
    // envelope completes that object. Otherwise a params object is opened just for the envelope.
    // current(R"("method":"ping")") gives
    // {"jsonrpc":"2.0","id":5,"method":"ping","params":{"_meta":{...}}}.
    const bool params_open = head.ends_with(",");
    return R"({"jsonrpc":"2.0","id":5,)" + head + (params_open ? meta : R"(,"params":{)" + meta) + "}";
  };
  // Always id 7 and arguments {"a":1}, which come back under "got" in results.
  const auto call = [](const std::string& name) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{"a":1}}})";
  };
  // `identity` is raw JSON for expected_identity; `inner` starts with a comma and adds the inner
  // method and its params. The closing braces end params and the message, and the id is always 9.
  const auto verified = [](const std::string& identity, const std::string& inner) {
    return R"({"jsonrpc":"2.0","id":9,"method":"runtime/verified-request","params":{"expected_identity":)" + identity +
           inner + "}}";
  };
  // The text block holds the envelope's compact JSON, escaped inside a string, while
  // structuredContent holds the same object unescaped.
  const std::string ok_result =
      R"({"_meta":{"vellumark.dev/metadata":{"tool_name":"ok"}},"content":[{"text":"{\"got\":{\"a\":1},\"ok\":true}","type":"text"}],"isError":false,"structuredContent":{"got":{"a":1},"ok":true}})";
  // Each row is one input line and the exact bytes it must produce. An empty output means no
  // answer at all, as for notifications.
  const struct {
    std::string line;
    std::string output;
  } cases
      [] =
          {
      // The handshake: a version we know is echoed, any other gets the latest.
              {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
               result_line("0", initialized("2024-11-05"))},
              {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
               result_line("0", initialized("2025-06-18"))},
              {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
               result_line("0", initialized("2025-11-25"))},
              {R"({"jsonrpc":"2.0","id":"i","method":"initialize"})", result_line(R"("i")", initialized("2025-11-25"))},
              {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", result_line("1", "{}")},
      // Notifications, known or not, get no answer.
              {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
              {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
              {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"ok"}})", ""},
              {R"({"jsonrpc":"2.0","method":"no/such"})", ""},
      // Not a request object.
              {"[1,2]",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "request must be an object with a string method")},
              {"7",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "request must be an object with a string method")},
              {R"({"id":"x","method":5})", error_line(R"("x")", -32600, "INVALID_GATEWAY_PAYLOAD",
                                                      "request must be an object with a string method")},
              {R"({"params":{}})",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "request must be an object with a string method")},
              {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
               error_line("2", -32601, "TOOL_NOT_FOUND", "unsupported MCP method")},
      // Listing: the same tools, schemas made acceptable.
              {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
               result_line(
                   "3",
                   R"({"tools":[{"description":"T","inputSchema":{"type":"object"},"name":"t"},{"description":"U","inputSchema":{"required":["a"],"type":"object"},"name":"u","title":"Title"}]})")},
      // We never issue a cursor, so none is valid.
              {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"abc"}})",
               error_line("3", -32602, "INVALID_GATEWAY_PAYLOAD", "tools/list cursor was not issued by this server",
                          "\"$.params.cursor\"")},
              {R"({"jsonrpc":"2.0","id":4,"method":"runtime/identity"})", result_line("4", kIdentity)},
              // Calls: results as content blocks; failures a model can act on as results; an unknown name is -32602.
              {call("ok"), result_line("7", ok_result)},
              {call("failed"),
               result_line(
                   "7",
                   R"({"_meta":{"vellumark.dev/metadata":{"tool_name":"failed"}},"content":[{"text":"{\"got\":{\"a\":1},\"ok\":false}","type":"text"}],"isError":true,"structuredContent":{"got":{"a":1},"ok":false}})")},
              {call("payload"),
               result_line(
                   "7",
                   R"({"content":[{"text":"INVALID_GATEWAY_PAYLOAD: protocol must be vk.service.call.v1","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"protocol must be vk.service.call.v1","path":"$.protocol"}}})")},
              {call("backend"),
               result_line(
                   "7",
                   R"({"content":[{"text":"AUTHORITY_ERROR: backend error: store down","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"AUTHORITY_ERROR","message":"backend error: store down","path":null}}})")},
              {call("nothing"), error_line("7", -32602, "TOOL_NOT_FOUND", "tool not found: nothing")},
              {R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})",
               error_line("8", -32602, "TOOL_NOT_FOUND", "tool not found: ")},
              // Verified requests: refusals are -32602, the inner call follows the rules above.
              {verified(kIdentity, R"(,"method":"tools/call","params":{"name":"ok","arguments":{"a":1}})"),
               result_line("9", ok_result)},
              {verified(kIdentity, R"(,"method":"tools/call","params":{"name":"backend"})"),
               result_line(
                   "9",
                   R"({"content":[{"text":"AUTHORITY_ERROR: backend error: store down","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"AUTHORITY_ERROR","message":"backend error: store down","path":null}}})")},
              {verified(kIdentity, R"(,"method":"tools/call","params":{"name":"nothing"})"),
               error_line("9", -32602, "TOOL_NOT_FOUND", "tool not found: nothing")},
              {verified(kIdentity, R"(,"method":"runtime/identity")"),
               error_line("9", -32602, "TOOL_NOT_FOUND", "unsupported verified MCP method")},
              {verified("{}", R"(,"method":"tools/list")"),
               error_line("9", -32602, "INVALID_RUNTIME_IDENTITY",
                          "selected runtime identity does not match this gateway")},
              // Not JSON-RPC 2.0: the version, an id of the wrong kind (answered with
              // id null), params that are neither object nor array.
              {R"({"jsonrpc":"1.0","id":true,"method":"ping"})",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "id must be a string, a number or null",
                          "\"$.id\"")},
              {R"({"id":1,"method":"ping"})",
               error_line("1", -32600, "INVALID_GATEWAY_PAYLOAD", R"(jsonrpc must be \"2.0\")", "\"$.jsonrpc\"")},
              {R"({"id":[1],"method":7})",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "request must be an object with a string method")},
              {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
               error_line("null", -32600, "INVALID_GATEWAY_PAYLOAD", "id must be a string, a number or null",
                          "\"$.id\"")},
              {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})",
               error_line("2", -32600, "INVALID_GATEWAY_PAYLOAD", "params must be an object or an array",
                          "\"$.params\"")},
              // The current era: every request carries its version and the client's
              // capabilities; results say they are complete and name the server.
              {current(R"("method":"server/discover")"),
               result_line("5", R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + server_info +
                                    R"(},"cacheScope":"public","capabilities":{"tools":{}},"instructions":)" +
                                    instructions +
                                    R"(,"resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":3600000})")},
              {current(R"("method":"tools/list")"),
               result_line(
                   "5",
                   R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + server_info +
                       R"(},"cacheScope":"public","resultType":"complete","tools":[{"description":"T","inputSchema":{"type":"object"},"name":"t"},{"description":"U","inputSchema":{"required":["a"],"type":"object"},"name":"u","title":"Title"}],"ttlMs":0})")},
              {current(R"("method":"tools/call","params":{"name":"ok","arguments":{"a":1},)"),
               result_line(
                   "5",
                   R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + server_info +
                       R"(,"vellumark.dev/metadata":{"tool_name":"ok"}},"content":[{"text":"{\"got\":{\"a\":1},\"ok\":true}","type":"text"}],"isError":false,"resultType":"complete","structuredContent":{"got":{"a":1},"ok":true}})")},
              {current(R"("method":"tools/call","params":{"name":"payload",)"),
               result_line(
                   "5",
                   R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + server_info +
                       R"(},"content":[{"text":"INVALID_GATEWAY_PAYLOAD: protocol must be vk.service.call.v1","type":"text"}],"isError":true,"resultType":"complete","structuredContent":{"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"protocol must be vk.service.call.v1","path":"$.protocol"}}})")},
              {current(R"("method":"tools/call","params":{"name":"nothing",)"),
               error_line("5", -32602, "TOOL_NOT_FOUND", "tool not found: nothing")},
              {current(R"("method":"runtime/identity")"), result_line("5",
                                                                      R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + server_info + R"(},"environment_kind":"development","release_version":null,"resultType":"complete","runtime_id":"development","runtime_version":"1.0.0","semantic_revision":"rev-1"})")},
              // What the current era removed is not served in it.
              {current(R"("method":"ping")"), error_line("5", -32601, "TOOL_NOT_FOUND", "unsupported MCP method")},
              {current(R"("method":"initialize")"),
               error_line("5", -32601, "TOOL_NOT_FOUND", "unsupported MCP method")},
              {current(R"("method":"subscriptions/listen")"),
               error_line("5", -32601, "TOOL_NOT_FOUND", "unsupported MCP method")},
              // A legacy version named in the envelope is unsupported, not a fallback.
              {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
               R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"Unsupported protocol version"},"id":5,"jsonrpc":"2.0"})"
               "\n"},
              // A malformed envelope is refused, never taken for the legacy era.
              {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
               error_line("5", -32602, "INVALID_GATEWAY_PAYLOAD",
                          "params._meta io.modelcontextprotocol/clientCapabilities must be an object",
                          R"("$.params._meta[\"io.modelcontextprotocol/clientCapabilities\"]")")},
              {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7,"io.modelcontextprotocol/clientCapabilities":{}}}})",
               error_line("5", -32602, "INVALID_GATEWAY_PAYLOAD",
                          "params._meta io.modelcontextprotocol/protocolVersion must be a string",
                          R"("$.params._meta[\"io.modelcontextprotocol/protocolVersion\"]")")},
              // Discovery without the envelope: not "method not found", which a
              // dual-era client would take for a legacy server.
              {R"({"jsonrpc":"2.0","id":5,"method":"server/discover"})",
               error_line("5", -32602, "INVALID_GATEWAY_PAYLOAD",
                          "server/discover needs params._meta with io.modelcontextprotocol/protocolVersion",
                          "\"$.params._meta\"")},
              // Lines that are not JSON are answered and serving goes on.
              {"{",
               error_line("null", -32700, "INVALID_GATEWAY_PAYLOAD", "EOF while parsing an object at line 1 column 1")},
              {"{} {}",
               error_line("null", -32700, "INVALID_GATEWAY_PAYLOAD", "trailing characters at line 1 column 4")},
              {"{\"id\":\"\xff\"}",
               error_line("null", -32700, "INVALID_GATEWAY_PAYLOAD", "stream did not contain valid UTF-8")},
          };
  // A ping with the string id "after" follows every case line. Its answer must come last, which
  // shows that serving goes on after each line, including lines that are not JSON.
  const std::string ping = R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
                           "\n";
  for (const auto& c : cases) {
    // Each row runs as a fresh session against the shared server, so the server's call record
    // builds up across all rows.
    const Session session = serve(server, c.line + "\n" + ping, McpProfile::Standard);
    // Every session, even one with a line that is not JSON, must end with a value rather than an
    // error. In the default profile a malformed line ends serving with an error.
    EXPECT_TRUE(session.outcome.has_value()) << c.line;
    EXPECT_EQ(session.output, c.output + result_line(R"("after")", "{}")) << c.line;
  }
  // A notification is not acted on.
  const auto calls = server.calls();
  // Four rows name the tool "ok": the notification, call("ok"), the verified call and the
  // current-era call. Three calls means the notification alone never reached the server.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ok"), 3);
}

TEST(StandardProfile, ListingFailureIsAnInternalError) {
  FakeToolServer server = scripted_server();
  // Makes tools/list fail with an AuthorityError, which the standard profile answers as a -32603
  // internal error and not as a result.
  server.fail_listing = true;
  // The input has no trailing newline, yet its last line is still read and answered.
  EXPECT_EQ(serve(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", McpProfile::Standard).output,
            error_line("1", -32603, "AUTHORITY_ERROR", "backend error: down"));
}

// What a client of the default wire sees must not move: the same session, with
// the profile left out and with the default named, gives these exact bytes,
// and a malformed line still ends serving.
TEST(DefaultProfile, BytesAreUnchanged) {
  FakeToolServer server = scripted_server();
  // Ten lines: the handshake, a notification, a ping, a listing, three calls, two malformed lines
  // and a final ping.
  const std::string session =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"id":1,"method":"ping"})"
      "\n"
      R"({"id":2,"method":"tools/list"})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"ok","arguments":{"a":1}}})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"payload"}})"
      "\n"
      R"({"id":5,"method":"tools/call","params":{"name":"nothing"}})"
      "\n"
      "[1]\n"
      "{\n"
      R"({"id":6,"method":"ping"})"
      "\n";
  // Eight answers for ten lines. Initialize and ping are unsupported here and get text-coded
  // errors, and the notification and "[1]" are answered with id null. Results carry raw content
  // and metadata, t's schema stays {}, and the "payload" failure is an error, not a result. The
  // "{" line ends serving, so the final ping gets no answer.
  const std::string expected =
      R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":0,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":null,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":1,"jsonrpc":"2.0"})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"T","inputSchema":{},"name":"t"},{"description":"U","inputSchema":{"required":["a"],"type":"object"},"name":"u","title":"Title"}]}})"
      "\n"
      R"({"id":3,"jsonrpc":"2.0","result":{"content":{"got":{"a":1},"ok":true},"isError":false,"metadata":{"tool_name":"ok"}}})"
      "\n"
      R"({"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"protocol must be vk.service.call.v1","path":"$.protocol"},"id":4,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":"TOOL_NOT_FOUND","message":"tool not found: nothing","path":null},"id":5,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // The same parse message the standard profile sends as a -32700 reply comes back here as the
  // session's failing outcome.
  const ServerError malformed(ServerErrorCode::InvalidGatewayPayload, "EOF while parsing an object at line 1 column 1");

  // Leaving the profile out and naming Default must give identical outcomes and bytes.
  for (const auto profile : {std::optional<McpProfile>(), std::optional(McpProfile::Default)}) {
    const Session served = serve(server, session, profile);
    EXPECT_EQ(served.outcome, std::unexpected(malformed));
    EXPECT_EQ(served.output, expected);
  }
}

TEST(StandardProfile, ReadAndWriteFailuresStillEndServing) {
  const FakeToolServer server = scripted_server();
  // Reading input from a directory fails with the OS's text and number, and this is reported as
  // InvalidGatewayPayload.
  const auto unreadable = testing_support::serve_from_directory(server, McpProfile::Standard);
  EXPECT_EQ(unreadable,
            std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload, "Is a directory (os error 21)")));

  // Writing an answer into a pipe whose reader has closed fails as OsFailure and ends serving.
  const auto unwritable =
      testing_support::serve_into_closed_pipe(server, "{\"id\":1,\"method\":\"ping\"}\n", McpProfile::Standard);
  EXPECT_EQ(unwritable, std::unexpected(ServerError(ServerErrorCode::OsFailure, "Broken pipe (os error 32)")));
}

}  // namespace
}  // namespace vk
