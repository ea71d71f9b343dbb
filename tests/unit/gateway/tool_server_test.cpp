// The MCP tool surface: the gateway tool's description, the gateway payload
// check, listing, call routing and the mapping of authority failures to the
// codes clients see.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "semantic_authority/authority.hpp"
#include "support/fake_backend.hpp"
#include "mcp/dispatch.hpp"
#include "gateway/gateway_tool.hpp"
#include "gateway/tool_server.hpp"

namespace vk {
namespace {

using semantic_authority::AuthorityError;
using semantic_authority::BackendSemanticAuthority;
using semantic_authority::ServiceOperationRecord;
using testing_support::BackendLog;
using testing_support::FakeBackend;
using Server = ServiceMcpServer<BackendSemanticAuthority<FakeBackend>>;

// Reads test text or records a failure and returns null, so the test goes on with a value that
// later checks reject.
Json parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// The whole descriptor is compared as text; to_json_text sorts keys, so the expected text is in
// byte order at every level.
TEST(GatewayTool, DescriptorIsExact) {
  const std::string expected =
      R"({"description":"Call a Vellumark service operation by capability, semantic constraints, and arguments.",)"
      R"("inputSchema":{"$defs":{)"
      R"("argument":{"additionalProperties":false,"properties":{"key":{"type":"string"},)"
      R"("value":{"$ref":"#/$defs/value"}},"required":["key","value"],"type":"object"},)"
      R"("value":{"additionalProperties":false,"properties":{"data":{},"kind":{"const":"json"}},)"
      R"("required":["kind","data"],"type":"object"}},)"
      R"("additionalProperties":false,"properties":{)"
      R"("context":{"type":"object"},)"
      R"("inputs":{"items":{"$ref":"#/$defs/argument"},"type":"array"},)"
      R"("parameters":{"items":{"$ref":"#/$defs/argument"},"type":"array"},)"
      R"("protocol":{"const":"vk.service.call.v1"},)"
      R"("selection":{"additionalProperties":false,"properties":{"capability":{"type":"string"},)"
      R"("constraints":{"items":{"additionalProperties":false,"properties":{"predicate":{"type":"string"},)"
      R"("value":{"$ref":"#/$defs/value"}},"required":["predicate","value"],"type":"object"},"type":"array"}},)"
      R"("required":["capability","constraints"],"type":"object"}},)"
      R"("required":["protocol","selection","inputs","parameters","context"],"type":"object"},)"
      R"("name":"vk_call_service","title":"Call Vellumark service"})";
  EXPECT_EQ(to_json_text(gateway_tool_descriptor().to_json()), expected);
}

// message and path are both "" for a payload that passes.
struct PayloadCase {
  const char* arguments;
  const char* message;  // "" when the payload passes
  const char* path;
};

// Lets gtest name a failing parameter by its arguments text rather than by raw bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.arguments; }

class GatewayPayloadTest : public testing::TestWithParam<PayloadCase> {};

// A failing case compares the whole ServerError, code InvalidGatewayPayload included, so message
// and path must both match.
TEST_P(GatewayPayloadTest, ChecksEnvelopeProtocolAndCapability) {
  const auto result = validate_gateway_payload(parse(GetParam().arguments));
  if (std::string(GetParam().message).empty()) {
    ASSERT_TRUE(result.has_value()) << GetParam().arguments << ": " << result.error().message;
    return;
  }
  ASSERT_FALSE(result.has_value()) << GetParam().arguments;
  EXPECT_EQ(result.error(), ServerError(ServerErrorCode::InvalidGatewayPayload, GetParam().message, GetParam().path))
      << GetParam().arguments;
}

// Wrong envelope types and unknown fields are reported at "$". The protocol must match exactly, a
// trailing space included. A capability that is blank under Unicode white space, or has no colon,
// is reported at its own path. The last two cases show that contents are left unchecked here, that
// an array passes, and that a capability with surrounding space passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayPayloadTest,
    testing::Values(
        PayloadCase{R"({})", "invalid vk.service.call.v1 envelope: missing field `protocol`", "$"},
        PayloadCase{R"(null)",
                    "invalid vk.service.call.v1 envelope: invalid type: null, expected struct ServiceCallRequest", "$"},
        PayloadCase{
            R"("vk.service.call.v1")",
            R"(invalid vk.service.call.v1 envelope: invalid type: string "vk.service.call.v1", expected struct ServiceCallRequest)",
            "$"},
        PayloadCase{
            R"(false)",
            "invalid vk.service.call.v1 envelope: invalid type: boolean `false`, expected struct ServiceCallRequest",
            "$"},
        PayloadCase{R"({"protocol":"vk.service.call.v1","selection":{"capability":"a:b"},"tool":"x"})",
                    "invalid vk.service.call.v1 envelope: unknown field `tool`, expected one of `protocol`, "
                    "`selection`, `inputs`, `parameters`, `context`",
                    "$"},
        PayloadCase{R"({"protocol":"vk.service.call.v2","selection":{"capability":" "}})",
                    "protocol must be vk.service.call.v1", "$.protocol"},
        PayloadCase{R"({"protocol":"vk.service.call.v1 ","selection":{"capability":"a:b"}})",
                    "protocol must be vk.service.call.v1", "$.protocol"},
        PayloadCase{R"({"protocol":"vk.service.call.v1","selection":{"capability":" \u3000 "}})",
                    "selection.capability must be a non-empty IRI string", "$.selection.capability"},
        PayloadCase{R"({"protocol":"vk.service.call.v1","selection":{"capability":"no-colon"}})",
                    "selection.capability must be a non-empty IRI string", "$.selection.capability"},
        // Constraints, inputs and parameters are left to the authority.
        PayloadCase{
            R"({"protocol":"vk.service.call.v1","selection":{"capability":"a:b","constraints":[["x",["XML",1]]]},)"
            R"("inputs":[{"key":"","value":{"kind":"","data":null}}]})",
            "", ""},
        PayloadCase{R"(["vk.service.call.v1",[" a:b "]])", "", ""}));

// The capability keeps its surrounding space, and absent inputs, parameters and context come back
// empty.
TEST(GatewayPayload, RequestIsKeptAsRead) {
  const auto request =
      validate_gateway_payload(parse(R"({"protocol":"vk.service.call.v1","selection":{"capability":" a:b "}})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->selection.capability, " a:b ");
  EXPECT_TRUE(request->inputs.empty() && request->parameters.empty() && request->context.empty());
}

RuntimeIdentity test_identity() {
  return *RuntimeIdentity::create("development", "development", "1.0.0", std::nullopt, "rev-1");
}

// The description is built before iri is moved into the record, since a moved-from string's value
// is unspecified.
ServiceOperationRecord record(std::string iri, std::string name, std::optional<std::string> title) {
  std::string description = "does " + iri;
  return {std::move(iri),
          {std::move(name), std::move(description), parse(R"({"type":"object"})"), std::move(title),
           parse(R"({"type":"string"})")}};
}

// The operation every call resolves to: one optional input a.
semantic_authority::ResolvedServiceOperation catalogue_operation() {
  // The false flag makes a optional, so a call with no arguments resolves; a name other than a, or
  // a kind other than json, is refused further on.
  return {"urn:op", "tool", "urn:cap", {{{"a", "json", false, semantic_authority::ArgumentRole::Input}}, {}, {}}, {}};
}

// Each server() call builds a new Server from the fixture's backend settings as they stand, so a
// test sets operations, resolved or result first; log keeps the backend's shared record of calls.
struct ServerFixture : testing::Test {
  FakeBackend backend;
  std::shared_ptr<BackendLog> log = backend.log;

  ServerFixture() { backend.resolved = catalogue_operation(); }
  Server server() const { return Server(BackendSemanticAuthority<FakeBackend>(backend), test_identity()); }
};

using ListTools = ServerFixture;

// Catalogue tools follow the gateway in backend order, zeta before alpha, not sorted; a null title
// drops the "title" key, and a catalogue tool named vk_call_service is still listed, left for the
// standard profile to drop.
TEST_F(ListTools, GatewayFirstThenCatalogueInBackendOrder) {
  backend.operations = std::vector{record("urn:b", "zeta", "Zeta"), record("urn:c", "alpha", std::nullopt),
                                   record("urn:d", "vk_call_service", std::nullopt)};
  const auto tools = server().list_tools(nullptr, nullptr);
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 4u);
  EXPECT_EQ((*tools)[0], gateway_tool_descriptor());
  EXPECT_EQ(to_json_text((*tools)[1].to_json()),
            R"({"description":"does urn:b","inputSchema":{"type":"object"},"name":"zeta","title":"Zeta"})");
  EXPECT_EQ(to_json_text((*tools)[2].to_json()),
            R"({"description":"does urn:c","inputSchema":{"type":"object"},"name":"alpha"})");
  EXPECT_EQ((*tools)[3].name, "vk_call_service");
}

// No operations set means an empty catalogue, leaving the gateway alone.
TEST_F(ListTools, EmptyCatalogueListsOnlyTheGateway) {
  const auto tools = server().list_tools(nullptr, nullptr);
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(*tools, std::vector<McpTool>{gateway_tool_descriptor()});
}

// A backend failure becomes code AuthorityError with the message "backend error: " plus its text
// and no path.
TEST_F(ListTools, FailureIsAnErrorNotAPartialList) {
  backend.operations = std::unexpected(AuthorityError::backend_failure("store unreachable"));
  EXPECT_EQ(server().list_tools(nullptr, nullptr).error(),
            ServerError(ServerErrorCode::AuthorityError, "backend error: store unreachable"));
}

const char* const kGatewayArguments = R"({"protocol":"vk.service.call.v1","selection":{"capability":"urn:cap"}})";

// resolve_error replaces the resolved operation and invoke_error replaces the call's result; an
// empty one leaves that step succeeding.
struct MappingCase {
  const char* tool;
  const char* arguments;
  std::optional<AuthorityError> resolve_error;
  std::optional<AuthorityError> invoke_error;
  ServerError expected;
};

TEST_F(ServerFixture, AuthorityFailuresMapToWireCodes) {
  const auto not_found = AuthorityError::tool_not_found("nope");
  const auto backend_down = AuthorityError::backend_failure("exit 1");
  const MappingCase cases[] = {
      // Through the gateway every authority failure is AUTHORITY_ERROR.
      {"vk_call_service", kGatewayArguments, not_found, {}, {ServerErrorCode::AuthorityError, "tool not found: nope"}},
      {"vk_call_service",
       kGatewayArguments,
       {},
       backend_down,
       {ServerErrorCode::AuthorityError, "backend error: exit 1"}},
      {"vk_call_service",
       R"({"protocol":"vk.service.call.v1","selection":{"capability":"urn:cap"},"inputs":[["a",["text",1]]]})",
       {},
       {},
       {ServerErrorCode::AuthorityError, "invalid service request: unsupported input value kind: text"}},
      // A catalogue tool that does not exist is TOOL_NOT_FOUND; the rest AUTHORITY_ERROR.
      {"nope", "{}", not_found, {}, {ServerErrorCode::ToolNotFound, "tool not found: nope"}},
      {"tool", "{}", {}, backend_down, {ServerErrorCode::AuthorityError, "backend error: exit 1"}},
      {"tool",
       R"({"b":1})",
       {},
       {},
       {ServerErrorCode::AuthorityError, "invalid service request: unknown tool argument: b"}},
  };
  // The backend is reset for each case so a failure set by one case does not reach the next.
  for (const MappingCase& c : cases) {
    backend.resolved = catalogue_operation();
    if (c.resolve_error) backend.resolved = std::unexpected(*c.resolve_error);
    // A successful result is set first, so only the failure the case names can fail the call.
    backend.result = semantic_authority::ToolResult{"done", false, {}};
    if (c.invoke_error) backend.result = std::unexpected(*c.invoke_error);
    const auto result = server().call_tool(c.tool, parse(c.arguments), nullptr, nullptr);
    ASSERT_FALSE(result.has_value()) << c.tool << " " << c.arguments;
    EXPECT_EQ(result.error(), c.expected) << c.tool << " " << c.arguments;
  }
}

// Arguments that are not an object are refused at "$" before any backend call, so the log stays
// empty.
TEST_F(ServerFixture, CatalogueToolNeedsAnObject) {
  for (const char* arguments : {"null", "[]", R"("{}")", "1", "true"}) {
    const auto result = server().call_tool("tool", parse(arguments), nullptr, nullptr);
    ASSERT_FALSE(result.has_value()) << arguments;
    EXPECT_EQ(result.error(),
              ServerError(ServerErrorCode::InvalidGatewayPayload, "tool arguments must be an object", "$"));
  }
  EXPECT_TRUE(log->calls.empty());
}

// The catalogue holds a tool named vk_call_service, but the name still reaches the gateway: an
// empty object fails the envelope check at "$" with no backend call. A valid payload resolves by
// capability through resolve_service, not resolve_service_tool.
TEST_F(ServerFixture, GatewayNameAlwaysReachesTheGateway) {
  backend.operations = std::vector{record("urn:d", "vk_call_service", std::nullopt)};
  const auto refused = server().call_tool("vk_call_service", Json::object(), nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().path, "$");
  EXPECT_TRUE(log->calls.empty());

  const auto called = server().call_tool("vk_call_service", parse(kGatewayArguments), nullptr, nullptr);
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"resolve_service", "invoke_resolved_service"}));
}

// A catalogue tool is resolved by its name, and each argument becomes an input of kind json with
// its data kept as written.
TEST_F(ServerFixture, CatalogueToolGetsNameAndArguments) {
  const auto result = server().call_tool("tool", parse(R"({"a":[1,{"x":null}]})"), nullptr, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "done");
  EXPECT_EQ(log->calls, (std::vector<std::string>{"resolve_service_tool tool", "invoke_resolved_service"}));
  ASSERT_TRUE(log->invoked_with.has_value());
  EXPECT_EQ(to_json_text(to_json(log->invoked_with->inputs.at(0))),
            R"({"key":"a","value":{"data":[1,{"x":null}],"kind":"json"}})");
}

// The request's cancellation reaches every backend call a request makes, the
// store's queries as much as the run, whichever way the request came.
TEST_F(ServerFixture, EveryBackendCallIsHandedTheRequestsCancellation) {
  const Server served = server();
  // A watch on descriptor -1 whose state is always Running cancels nothing; only its address
  // matters, since each backend call must receive this same object.
  const CancelWatch watch{-1, [] { return CancelState::Running; }};
  const char* const requests[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tool","arguments":{}}})",
      (R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vk_call_service","arguments":)"
       R"({"protocol":"vk.service.call.v1","selection":{"capability":"urn:cap"}}}})"),
  };
  for (const char* request : requests) {
    log->calls.clear();
    log->watches.clear();
    const RequestOutcome outcome = dispatch_request(served, parse(request), McpProfile::Default, nullptr, &watch);
    ASSERT_TRUE(outcome.answer.has_value() && outcome.answer->has_value()) << request;
    EXPECT_FALSE(log->watches.empty()) << request;
    // One &watch per logged call: a call made without the watch would leave this list shorter or
    // holding a different pointer.
    EXPECT_EQ(log->watches, std::vector<const CancelWatch*>(log->calls.size(), &watch)) << request;
  }
}

// A few whole requests through the JSON-RPC dispatch.
TEST_F(ServerFixture, ThroughTheRequestHandler) {
  const Server served = server();
  // handle_request returns the whole JSON-RPC response, so its text shows sorted keys and an error
  // object of code, message and path.
  const auto answer = [&](const char* request) { return to_json_text(handle_request(served, parse(request))); };

  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool","arguments":{"a":"x"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":"done","isError":false,"metadata":{}}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tool","arguments":"x"}})"),
            R"({"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"tool arguments must be an object","path":"$"},)"
            R"("id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vk_call_service"}})"),
            R"({"error":{"code":"INVALID_GATEWAY_PAYLOAD","message":"invalid vk.service.call.v1 envelope: missing )"
            R"(field `protocol`","path":"$"},"id":3,"jsonrpc":"2.0"})");

  // The server is built after resolved changes, so the request without params ends in the
  // backend's tool_not_found and comes back as TOOL_NOT_FOUND with a null path; a request without
  // "jsonrpc" is still answered with "2.0".
  backend.resolved = std::unexpected(AuthorityError::tool_not_found(""));
  const Server missing = server();
  EXPECT_EQ(to_json_text(handle_request(missing, parse(R"({"id":4,"method":"tools/call"})"))),
            R"({"error":{"code":"TOOL_NOT_FOUND","message":"tool not found: ","path":null},"id":4,"jsonrpc":"2.0"})");

  // No operations are set, so the listing holds the gateway descriptor alone.
  const Json listed = handle_request(served, parse(R"({"id":5,"method":"tools/list"})"));
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  EXPECT_EQ(listed["result"]["tools"][0], gateway_tool_descriptor().to_json());
}

}  // namespace
}  // namespace vk
