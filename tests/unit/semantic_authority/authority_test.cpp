// The authority's call order over an in-memory backend, and the mapping of a
// catalogue tool's arguments to a service call request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "semantic_authority/authority.hpp"
#include "support/fake_backend.hpp"

namespace vk::semantic_authority {
namespace {

using testing_support::BackendLog;
using testing_support::FakeBackend;

// Checks at compile time that BackendSemanticAuthority over the fake backend satisfies the
// SemanticAuthority concept the tests rely on.
static_assert(SemanticAuthority<BackendSemanticAuthority<FakeBackend>>);

// Every argument declared this way has value kind "json"; a case that needs another kind builds
// its argument inline.
ServiceInterfaceArgument declared(std::string key, bool required, ArgumentRole role) {
  return {std::move(key), "json", required, role};
}

// Gives operation IRI "urn:op", tool name "tool" and execution {"python", "m", "f"}, so the tests
// vary only the interface and the capability.
ResolvedServiceOperation operation(ServiceInterface interface, std::string capability = "urn:cap") {
  return {"urn:op", "tool", std::move(capability), std::move(interface), {"python", "m", "f"}};
}

// An operation with input a (required), parameter b and output o.
ResolvedServiceOperation sample_operation() {
  // The three brace groups are, by position, inputs, parameters and outputs.
  return operation({{declared("a", true, ArgumentRole::Input)},
                    {declared("b", false, ArgumentRole::Parameter)},
                    {declared("o", false, ArgumentRole::Output)}});
}

// Fits sample_operation: capability "urn:cap" and the required input a, given as json value 1, so
// the request passes validation.
ServiceCallRequest gateway_request() {
  ServiceCallRequest request;
  request.protocol = "vk.service.call.v1";
  request.selection.capability = "urn:cap";
  request.inputs = {{"a", {"json", 1}}};
  return request;
}

// Every text passed here is a JSON object; the helper does no error handling of its own.
Json::object_t object(const char* text) { return parse_json(text).value().get<Json::object_t>(); }

struct Fixture : testing::Test {
  FakeBackend backend;
  // Kept apart from backend so the tests read the recorded calls through the shared log, whichever
  // FakeBackend instance the authority ends up calling.
  std::shared_ptr<BackendLog> log = backend.log;

  // Each test starts with resolution succeeding on sample_operation; tests reassign resolved,
  // result or operations to inject failures.
  Fixture() { backend.resolved = sample_operation(); }
  // A new authority is built for each call, so backend fields set earlier in a test are in place
  // when it runs.
  BackendSemanticAuthority<FakeBackend> authority() const { return BackendSemanticAuthority<FakeBackend>(backend); }
};

using CallService = Fixture;

TEST_F(CallService, ValidRequestIsResolvedCheckedAndInvoked) {
  const auto result = authority().call_service(gateway_request());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "done");
  // The log records calls by name and in order. invoked_with must equal the request exactly as the
  // gateway sent it.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"resolve_service", "invoke_resolved_service"}));
  EXPECT_EQ(log->invoked_with, gateway_request());
}

TEST_F(CallService, InvalidRequestNeverReachesTheBackend) {
  ServiceCallRequest request = gateway_request();
  // The protocol check comes before any backend call, so the log stays empty.
  request.protocol = "vk.service.call.v2";
  const auto result = authority().call_service(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "invalid service request: protocol must be vk.service.call.v1");
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(CallService, BackendErrorsPassUnchanged) {
  // A resolution failure stops the call before invocation, and the error must equal the same
  // factory call unchanged.
  backend.resolved = std::unexpected(AuthorityError::tool_not_found("urn:cap"));
  EXPECT_EQ(authority().call_service(gateway_request()).error(), AuthorityError::tool_not_found("urn:cap"));
  EXPECT_EQ(log->calls, std::vector<std::string>{"resolve_service"});

  // Resolution is restored first, so the failure below comes from the invocation step.
  backend.resolved = sample_operation();
  backend.result = std::unexpected(AuthorityError::backend_failure("exit 3"));
  EXPECT_EQ(authority().call_service(gateway_request()).error(), AuthorityError::backend_failure("exit 3"));

  backend.operations = std::unexpected(AuthorityError::backend_failure("down"));
  EXPECT_EQ(authority().list_service_operations().error(), AuthorityError::backend_failure("down"));
}

// The required-input check needs the resolved interface, so it runs after resolve_service and
// before invocation.
TEST_F(CallService, InterfaceMismatchIsNotInvoked) {
  ServiceCallRequest request = gateway_request();
  request.inputs.clear();
  EXPECT_EQ(authority().call_service(request).error().to_string(),
            "invalid service request: missing required input: a");
  EXPECT_EQ(log->calls, std::vector<std::string>{"resolve_service"});
}

using CallTool = Fixture;

// Argument a, passed as null, becomes an input with kind json and a null value. Argument b becomes
// a parameter holding its whole object. The capability comes from the operation, not from the
// arguments.
TEST_F(CallTool, ArgumentsBecomeInputsAndParametersUnderTheOperationsCapability) {
  const auto result = authority().call_tool("tool", object(R"({"b":{"x":[1]},"a":null})"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(log->calls, (std::vector<std::string>{"resolve_service_tool tool", "invoke_resolved_service"}));

  ServiceCallRequest expected;
  expected.protocol = "vk.service.call.v1";
  expected.selection.capability = "urn:cap";
  expected.inputs = {{"a", {"json", nullptr}}};
  expected.parameters = {{"b", {"json", parse_json(R"({"x":[1]})").value()}}};
  EXPECT_EQ(log->invoked_with, expected);
}

// The error is the resolution error, not one about the unknown argument zz, so tool resolution
// runs before any argument check.
TEST_F(CallTool, UnknownToolIsTheBackendsError) {
  backend.resolved = std::unexpected(AuthorityError::tool_not_found("nope"));
  EXPECT_EQ(authority().call_tool("nope", object(R"({"zz":1})")).error(), AuthorityError::tool_not_found("nope"));
}

TEST_F(CallTool, FailuresBeforeInvocation) {
  struct Case {
    ResolvedServiceOperation operation;
    const char* arguments;
    const char* message;
  };
  // Matching is exact, so "A" and "a " are unknown. With both zz and c unknown, the message names
  // c, and among the two ambiguous keys m is named rather than z. The object type orders keys, so
  // the first offending key in that order is the one reported.
  const Case cases[] = {
      {sample_operation(), R"({})", "invalid service request: missing required input: a"},
      {sample_operation(), R"({"a":1,"o":2})", "invalid service request: unknown tool argument: o"},
      {sample_operation(), R"({"a":1,"b":2,"zz":3,"c":4})", "invalid service request: unknown tool argument: c"},
      {sample_operation(), R"({"A":1})", "invalid service request: unknown tool argument: A"},
      {sample_operation(), R"({"a ":1})", "invalid service request: unknown tool argument: a "},
      {operation({{declared("a", false, ArgumentRole::Input)}, {}, {}}, "capability"), R"({})",
       "invalid service request: capability must be non-empty"},
      {operation({{{"a", "text", false, ArgumentRole::Input}}, {}, {}}), R"({"a":1})",
       "invalid service request: input a must use value kind text"},
      {operation({{declared("z", false, ArgumentRole::Input), declared("m", false, ArgumentRole::Input)},
                  {declared("z", false, ArgumentRole::Parameter), declared("m", false, ArgumentRole::Parameter)},
                  {}}),
       R"({})", "invalid service request: ambiguous tool argument key: m is declared as both input and parameter"},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so only this case's calls are compared.
    log->calls.clear();
    backend.resolved = c.operation;
    const auto result = authority().call_tool("tool", object(c.arguments));
    ASSERT_FALSE(result.has_value()) << c.arguments;
    EXPECT_EQ(result.error().to_string(), c.message) << c.arguments;
    EXPECT_EQ(log->calls, std::vector<std::string>{"resolve_service_tool tool"}) << c.arguments;
  }
}

TEST(ServiceRequestFromToolArguments, ListsAreInKeyOrder) {
  const auto op =
      operation({{declared("b", false, ArgumentRole::Input), declared("a", false, ArgumentRole::Input),
                  declared("\xc3\xa9", false, ArgumentRole::Input)},
                 {declared("z", false, ArgumentRole::Parameter), declared("Z", false, ArgumentRole::Parameter)},
                 {}});
  // Inputs and parameters come out sorted by key in byte order: "a" and "b" before the two-byte
  // UTF-8 é (0xC3 0xA9), and "Z" (0x5A) before "z" (0x7A). Selection constraints and context stay
  // empty.
  const auto request = service_request_from_tool_arguments(op, object(R"({"z":1,"\u00e9":2,"b":3,"Z":4,"a":5})"));
  ASSERT_TRUE(request.has_value());
  std::vector<std::string> inputs, parameters;
  for (const auto& argument : request->inputs) inputs.push_back(argument.key);
  for (const auto& argument : request->parameters) parameters.push_back(argument.key);
  EXPECT_EQ(inputs, (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
  EXPECT_EQ(parameters, (std::vector<std::string>{"Z", "z"}));
  EXPECT_TRUE(request->selection.constraints.empty());
  EXPECT_TRUE(request->context.empty());
}

}  // namespace
}  // namespace vk::semantic_authority
