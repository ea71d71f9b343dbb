// What the standard profile lists: tool names every host accepts, each once,
// and a pointer to the gateway for operations a name cannot reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "mcp/dispatch.hpp"
#include "mcp/render_default.hpp"
#include "gateway/gateway_tool.hpp"
#include "mcp/request_log.hpp"
#include "mcp/render_standard.hpp"
#include "support/fake_tool_server.hpp"

namespace vk {
namespace {

using testing_support::FakeToolServer;

// Builds a catalogue tool that differs only in name and capabilities, with a fixed description and
// one capability unless more are given.
McpTool tool(std::string name, std::vector<std::string> capabilities = {"urn:cap"}) {
  return McpTool{std::move(name), "Does it.", Json::object(), std::nullopt, std::move(capabilities)};
}

// Runs tools/list through dispatch_request under the given profile; the outcome comes back before
// rendering, so omitted_tools can still be inspected.
RequestOutcome listing(const FakeToolServer& server, McpProfile profile) {
  return dispatch_request(server, *parse_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), profile);
}

// Collects result.tools[].name in listing order.
std::vector<std::string> listed_names(const Json& response) {
  std::vector<std::string> names;
  for (const Json& listed : response["result"]["tools"]) names.push_back(listed["name"].get<std::string>());
  return names;
}

// Of 11 tools the standard profile keeps 4. Names of 128 characters pass and 129 do not; space,
// slash, empty and non-ASCII names fail. The catalogue's own vk_call_service counts as a repeat
// because the gateway descriptor is listed first, and the second word_count repeats the first.
TEST(StandardListing, LeavesOutNamesAHostWouldRefuseAndNamesListedBefore) {
  const std::string longest(128, 'a');
  const FakeToolServer server({gateway_tool_descriptor(), tool("word_count"), tool("word count v2"), tool("text/count"),
                               tool(longest), tool(longest + "a"), tool(""), tool("v1.2-x_Y"), tool("vk_call_service"),
                               tool("word_count"), tool("caf\xc3\xa9")});
  RequestOutcome outcome = listing(server, McpProfile::Standard);
  ASSERT_EQ(outcome.omitted_tools.size(), 7U);
  // The request log says how many were left out.
  int ends[2];
  // The request log writes through LogLines into this pipe; it is drained before the write end
  // closes so the line is in the pipe, and one read of up to 4096 bytes takes it, or nothing if
  // the read fails.
  ASSERT_EQ(::pipe(ends), 0);
  {
    LogLines lines(ends[1]);
    RequestLog log(lines);
    log.begin();
    log.describe(outcome, McpProfile::Standard);
    log.finish();
    ASSERT_TRUE(lines.drain(std::chrono::seconds(10)));
  }
  ::close(ends[1]);
  std::string line(4096, '\0');
  line.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(ends[0], line.data(), line.size()), 0)));
  ::close(ends[0]);
  EXPECT_EQ((*parse_json(line))["tools_omitted"], 7) << line;
  // The report is taken here because render below takes the outcome by move.
  const std::string report = omitted_tools_report(outcome.omitted_tools);
  EXPECT_EQ(outcome_text(outcome, McpProfile::Standard), "ok");

  const auto response = render(std::move(outcome), McpProfile::Standard);
  ASSERT_TRUE(response);
  // The kept names keep catalogue order, with the gateway first.
  EXPECT_EQ(listed_names(*response), (std::vector<std::string>{"vk_call_service", "word_count", longest, "v1.2-x_Y"}));
  const std::string bad_name = " (name is not 1 to 128 characters of A-Z a-z 0-9 _ . -)";
  const std::string repeated = " (name repeats a tool listed before it)";
  EXPECT_EQ(report, "tools/list left out 7 catalogue tools: \"word count v2\"" + bad_name + "; \"text/count\"" +
                        bad_name + "; \"" + longest + "a\"" + bad_name + "; \"\"" + bad_name + "; \"vk_call_service\"" +
                        repeated + "; \"word_count\"" + repeated + "; \"caf\xc3\xa9\"" + bad_name + "\n");

  // The default wire lists the catalogue as it is.
  EXPECT_TRUE(listing(server, McpProfile::Default).omitted_tools.empty());
  // The default profile lists all 11, bad names and repeats included.
  EXPECT_EQ(listed_names(render_default(listing(server, McpProfile::Default))).size(), 11U);
}

// A tool with more than one capability gets a sentence naming vk_call_service and its
// capabilities, joined by ", ", appended to its description; a tool with one capability keeps its
// text.
TEST(StandardListing, AnOperationWithSeveralCapabilitiesPointsAtTheGateway) {
  const FakeToolServer server({tool("one", {"urn:a"}), tool("two", {"urn:a", "urn:b"})});
  const auto response = render(listing(server, McpProfile::Standard), McpProfile::Standard);
  ASSERT_TRUE(response);
  const Json& tools = (*response)["result"]["tools"];
  EXPECT_EQ(tools[0]["description"], "Does it.");
  EXPECT_EQ(tools[1]["description"],
            "Does it. Call vk_call_service with one of this operation's capabilities instead of this tool: urn:a, "
            "urn:b.");
  // The default wire keeps the catalogue's description.
  EXPECT_EQ(render_default(listing(server, McpProfile::Default))["result"]["tools"][1]["description"], "Does it.");
}

}  // namespace
}  // namespace vk
