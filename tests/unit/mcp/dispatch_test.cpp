// The default wire's answer to one request, past the line loop: a verified
// request's identity check and a failed listing.
#include "mcp/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_tool_server.hpp"

namespace vk {
namespace {

using testing_support::FakeToolServer;
using testing_support::kIdentity;

// A server whose tool "echo" is listed and whose calls echo what they were given.
FakeToolServer echo_server() {
  // One listed tool, "echo", with an empty object schema. The handler answers any name, even an
  // unlisted one such as "x". It ignores the cancel watch and returns a non-error result whose
  // content echoes the name and arguments, so a test sees what the dispatcher passed through.
  return FakeToolServer({{"echo", "Echo", Json::object(), std::nullopt}},
                        [](const std::string& name, Json arguments, const CancelWatch*) -> FakeToolServer::Answer {
                          Json content = Json::object();
                          content["name"] = name;
                          content["arguments"] = std::move(arguments);
                          return semantic_authority::ToolResult{std::move(content), false, {}};
                        });
}

// The response line the default wire gives `line`.
std::string answer(const ToolServer& server, const std::string& line) {
  // A line that fails to parse records a test failure yet is still dispatched as an empty Json, so
  // later checks still run.
  const auto request = parse_json(line);
  EXPECT_TRUE(request.has_value()) << line;
  // The newline makes the result compare directly against the line-protocol outputs in the tables.
  return to_json_text(handle_request(server, request.value_or(Json()))) + "\n";
}

TEST(Dispatch, VerifiedRequestComparesTheWholeIdentity) {
  FakeToolServer server = echo_server();
  // The inner request's keys are spliced into params right after expected_identity, so a non-empty
  // inner must begin with a comma.
  const auto verified = [](const std::string& identity, const std::string& inner) {
    return R"({"id":9,"method":"runtime/verified-request","params":{"expected_identity":)" + identity + inner + "}}\n";
  };
  const std::string mismatch =
      R"({"error":{"code":"INVALID_RUNTIME_IDENTITY","message":"selected runtime identity does not match this gateway","path":null},"id":9,"jsonrpc":"2.0"})"
      "\n";
  // The same identity as kIdentity with its keys reordered. The test expects it to pass, so
  // identities are compared by value, not by text.
  const std::string reordered =
      R"({"semantic_revision":"rev-1","runtime_version":"1.0.0","runtime_id":"development","release_version":null,"environment_kind":"development"})";
  // Outputs are exact text, with keys in the sorted order to_json_text writes. A matching identity
  // lets tools/list and tools/call through. runtime/identity, or no inner method at all, gets
  // TOOL_NOT_FOUND. A missing release_version, an extra key, a trailing space, or no params at all
  // gets the identity error, with the id kept.
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {verified(reordered, R"(,"method":"tools/list")"),
       R"({"id":9,"jsonrpc":"2.0","result":{"tools":[{"description":"Echo","inputSchema":{},"name":"echo"}]}})"
       "\n"},
      {verified(kIdentity, R"(,"method":"tools/call","params":{"name":"x","arguments":{"a":1}})"),
       R"({"id":9,"jsonrpc":"2.0","result":{"content":{"arguments":{"a":1},"name":"x"},"isError":false,"metadata":{}}})"
       "\n"},
      {verified(kIdentity, R"(,"method":"runtime/identity")"),
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported verified MCP method","path":null},"id":9,"jsonrpc":"2.0"})"
       "\n"},
      {verified(kIdentity, ""),
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported verified MCP method","path":null},"id":9,"jsonrpc":"2.0"})"
       "\n"},
      // release_version left out instead of null, an extra key, one character off, nothing at all.
      {verified(
           R"({"environment_kind":"development","runtime_id":"development","runtime_version":"1.0.0","semantic_revision":"rev-1"})",
           R"(,"method":"tools/list")"),
       mismatch},
      {verified(
           R"({"environment_kind":"development","extra":1,"release_version":null,"runtime_id":"development","runtime_version":"1.0.0","semantic_revision":"rev-1"})",
           R"(,"method":"tools/list")"),
       mismatch},
      {verified(
           R"({"environment_kind":"development","release_version":null,"runtime_id":"development","runtime_version":"1.0.0 ","semantic_revision":"rev-1"})",
           R"(,"method":"tools/list")"),
       mismatch},
      {R"({"id":9,"method":"runtime/verified-request"})", mismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(server, c.input), c.output) << c.input;
}

TEST(Dispatch, ListingFailureIsAnErrorResponse) {
  FakeToolServer server = echo_server();
  // With listing failing, the failure comes back as an AUTHORITY_ERROR response that wraps the
  // backend's text and keeps the request id 1.
  server.fail_listing = true;
  EXPECT_EQ(answer(server, R"({"id":1,"method":"tools/list"})"),
            R"({"error":{"code":"AUTHORITY_ERROR","message":"backend error: down","path":null},"id":1,"jsonrpc":"2.0"})"
            "\n");
}

}  // namespace
}  // namespace vk
