// Tool descriptors, request matching and resolution over operation candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_authority/fuseki_backend/candidate.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Every candidate gets one required json input "text" and the same executor affordance; tests
// overwrite fields as they need.
OperationCandidate candidate(std::string iri, std::string tool_name, std::vector<std::string> capabilities,
                             std::vector<ResolvedConstraint> constraints = {}) {
  OperationCandidate c;
  c.operation = std::move(iri);
  c.tool_name = std::move(tool_name);
  c.capabilities = std::move(capabilities);
  c.constraints = std::move(constraints);
  c.interface.inputs = {{"text", "json", true, ArgumentRole::Input}};
  c.execution = ExecutionAffordance{"vk.service.executor.v1", "textkit", "count_words"};
  return c;
}

// The kind defaults to "json". The "JSON" case below shows that the kind is compared exactly, case
// included.
ServiceConstraint json_constraint(std::string predicate, Json data, std::string kind = "json") {
  return ServiceConstraint{std::move(predicate), ServiceValue{std::move(kind), std::move(data)}};
}

// Only the selection varies; the protocol is always kServiceCallProtocol.
ServiceCallRequest request(std::string capability, std::vector<ServiceConstraint> constraints = {}) {
  ServiceCallRequest r;
  r.protocol = std::string(kServiceCallProtocol);
  r.selection = ServiceSelection{std::move(capability), std::move(constraints)};
  return r;
}

// --- tool_descriptor --------------------------------------------------------

TEST(ToolDescriptor, AnEmptyObjectSchemaIsGeneratedFromInputsAndParameters) {
  OperationCandidate c = candidate("urn:op:a", "summarise", {"urn:cap:a"});
  c.title = "Summarise";
  c.description = "Summarises a text";
  c.output_schema = Json{{"type", "object"}};
  c.interface.inputs = {{"text", "json", true, ArgumentRole::Input}, {"lang", "json", false, ArgumentRole::Input}};
  // "text" is declared, and required, both as an input and as a parameter.
  c.interface.parameters = {{"limit", "json", false, ArgumentRole::Parameter},
                            {"text", "json", true, ArgumentRole::Parameter}};
  c.interface.outputs = {{"summary", "json", true, ArgumentRole::Output}};

  // Called on an rvalue, so the candidate is moved from and not used again.
  const ToolDescriptor descriptor = std::move(c).tool_descriptor();
  // Properties merge inputs and parameters by key, each with an empty schema, and keys are sorted.
  // Required lists every required declaration, so "text" appears twice. The output "summary" does
  // not appear.
  EXPECT_EQ(to_json_text(descriptor.input_schema),
            R"({"additionalProperties":false,"properties":{"lang":{},"limit":{},"text":{}},)"
            R"("required":["text","text"],"type":"object"})");
  EXPECT_EQ(descriptor.name, "summarise");
  EXPECT_EQ(descriptor.title, "Summarise");
  EXPECT_EQ(descriptor.description, "Summarises a text");
  EXPECT_EQ(descriptor.output_schema, Json({{"type", "object"}}));
}

TEST(ToolDescriptor, GeneratedSchemaKeepsAnEmptyRequiredList) {
  OperationCandidate c = candidate("urn:op:a", "t", {"urn:cap:a"});
  c.interface.inputs.clear();
  // With no arguments the schema still carries "required": [] and "properties": {} instead of
  // leaving those keys out.
  EXPECT_EQ(to_json_text(std::move(c).tool_descriptor().input_schema),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST(ToolDescriptor, AnyOtherSchemaIsKeptAsIs) {
  for (const Json& schema : {Json{{"type", "object"}}, Json::array(), Json(42), Json(nullptr)}) {
    SCOPED_TRACE(schema.dump());
    OperationCandidate c = candidate("urn:op:a", "t", {"urn:cap:a"});
    // Each of these schemas, null and non-objects included, comes back unchanged instead of being
    // generated from the interface.
    c.input_schema = schema;
    EXPECT_EQ(std::move(c).tool_descriptor().input_schema, schema);
  }
}

// --- matches_request --------------------------------------------------------

TEST(MatchesRequest, CapabilityAndEveryConstraintMustBeSatisfied) {
  // Each constraint has an object value as its second field and a literal as its third. The cases
  // cover one of each, both, neither, and an empty object value. Each literal holds JSON text.
  const OperationCandidate c = candidate("urn:op:a", "t", {"urn:cap:a", "urn:cap:b"},
                                         {
                                             {"urn:p:format", "urn:fmt:pdf", std::nullopt},
                                             {"urn:p:pages", std::nullopt, Json("42")},
                                             {"urn:p:flag", std::nullopt, Json("true")},
                                             {"urn:p:shape", std::nullopt, Json(R"({"a":1,"b":[null]})")},
                                             {"urn:p:both", "urn:x", Json("lit")},
                                             {"urn:p:bare", std::nullopt, std::nullopt},
                                             {"urn:p:blank", "", std::nullopt},
                                         });
  struct Case {
    const char* name;
    ServiceCallRequest request;
    bool matches;
  };
  // The literal "42" matches both the number 42 and the string "42", but not 43. The literal
  // object text matches a parsed object whose keys are reordered, so parsed values are compared,
  // not text. Where an object value is present the literal is ignored. A constraint with neither
  // value never matches. Data that is not a string counts as empty text, so 5 matches the empty
  // object value.
  const Case cases[] = {
      {"capability alone", request("urn:cap:b"), true},
      {"capability differs in case", request("urn:cap:A"), false},
      {"capability not offered", request("urn:cap:c"), false},
      {"object value", request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:pdf")}), true},
      {"other object value", request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:doc")}), false},
      {"kind other than json", request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:pdf", "JSON")}), false},
      {"literal against a number", request("urn:cap:a", {json_constraint("urn:p:pages", 42)}), true},
      {"literal against a string", request("urn:cap:a", {json_constraint("urn:p:pages", "42")}), true},
      {"literal against another number", request("urn:cap:a", {json_constraint("urn:p:pages", 43)}), false},
      {"literal against a boolean", request("urn:cap:a", {json_constraint("urn:p:flag", true)}), true},
      {"literal against an object",
       request("urn:cap:a", {json_constraint("urn:p:shape", *parse_json(R"({"b":[null],"a":1})"))}), true},
      {"object value wins over literal", request("urn:cap:a", {json_constraint("urn:p:both", "urn:x")}), true},
      {"literal ignored beside object value", request("urn:cap:a", {json_constraint("urn:p:both", "lit")}), false},
      {"constraint without values", request("urn:cap:a", {json_constraint("urn:p:bare", "")}), false},
      {"non-string data counts as empty text", request("urn:cap:a", {json_constraint("urn:p:blank", 5)}), true},
      {"both constraints hold",
       request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:pdf"), json_constraint("urn:p:pages", 42)}),
       true},
      {"one of two fails",
       request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:pdf"), json_constraint("urn:p:pages", 41)}),
       false},
      {"unknown predicate", request("urn:cap:a", {json_constraint("urn:p:other", "urn:fmt:pdf")}), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every constraint in a request must find a matching constraint on the candidate, with the
    // same predicate.
    EXPECT_EQ(c.matches_request(test.request), test.matches);
  }
}

TEST(MatchesRequest, ConstraintsNeedAConstrainedCandidateAndCapabilitiesACapableOne) {
  const OperationCandidate plain = candidate("urn:op:a", "t", {"urn:cap:a"});
  EXPECT_TRUE(plain.matches_request(request("urn:cap:a")));
  // A candidate with no constraints rejects any request that carries one.
  EXPECT_FALSE(plain.matches_request(request("urn:cap:a", {json_constraint("urn:p:format", "urn:fmt:pdf")})));

  const OperationCandidate incapable = candidate("urn:op:a", "t", {});
  // A candidate with no capabilities matches nothing, not even an empty capability.
  EXPECT_FALSE(incapable.matches_request(request("")));
  EXPECT_FALSE(incapable.matches_request(request("urn:cap:a")));
}

// --- resolution -------------------------------------------------------------

TEST(ResolveRequestAmong, ResolvesExactlyOneMatch) {
  const std::vector<OperationCandidate> candidates = {
      candidate("urn:op:a", "pdf", {"urn:cap:render"}, {{"urn:p:format", "urn:fmt:pdf", std::nullopt}}),
      candidate("urn:op:b", "html", {"urn:cap:render"}, {{"urn:p:format", "urn:fmt:html", std::nullopt}}),
      candidate("urn:op:c", "count", {"urn:cap:count"}),
  };
  // Two candidates offer urn:cap:render and differ only in format, so the html constraint picks
  // urn:op:b.
  const auto resolved =
      resolve_request_among(candidates, request("urn:cap:render", {json_constraint("urn:p:format", "urn:fmt:html")}));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  // The resolved operation pairs the requested capability with the chosen candidate's interface
  // and execution.
  const ResolvedServiceOperation expected{"urn:op:b", "html", "urn:cap:render", candidates[1].interface,
                                          *candidates[1].execution};
  EXPECT_EQ(*resolved, expected);

  // Without the format constraint both render candidates match. The ambiguity is a backend_failure
  // that states the count, not a tool_not_found.
  EXPECT_EQ(resolve_request_among(candidates, request("urn:cap:render")).error(),
            AuthorityError::backend_failure("service request resolved ambiguously to 2 operations"));
  EXPECT_EQ(resolve_request_among(candidates, request("urn:cap:none")).error(),
            AuthorityError::tool_not_found("no service operation matches capability urn:cap:none"));
  // An empty candidate list is simply "not found".
  EXPECT_EQ(resolve_request_among({}, request("urn:cap:count")).error(),
            AuthorityError::tool_not_found("no service operation matches capability urn:cap:count"));
}

TEST(ResolveToolAmong, NeedsOneOperationWithOneCapabilityAndAnExecutor) {
  std::vector<OperationCandidate> candidates = {
      candidate("urn:op:a", "count", {"urn:cap:count"}),
      candidate("urn:op:b", "twin", {"urn:cap:x"}),
      candidate("urn:op:c", "twin", {"urn:cap:x"}),
      candidate("urn:op:d", "incapable", {}),
      candidate("urn:op:e", "multi", {"urn:cap:1", "urn:cap:2"}),
      candidate("urn:op:f", "idle", {"urn:cap:idle"}),
      candidate("urn:op:g", "multi-idle", {"urn:cap:1", "urn:cap:2"}),
      candidate("urn:op:h", "bare-idle", {}),
  };
  // Indices 5, 6 and 7 are idle, multi-idle and bare-idle, which lose their execution affordance.
  candidates[5].execution.reset();
  candidates[6].execution.reset();
  candidates[7].execution.reset();

  const auto resolved = resolve_tool_among(candidates, "count");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(*resolved, (ResolvedServiceOperation{"urn:op:a", "count", "urn:cap:count", candidates[0].interface,
                                                 *candidates[0].execution}));

  // Tool names match exactly ("Count" is not found). multi-idle and bare-idle report their
  // capability problem rather than the missing executor, so the capability checks run before the
  // execution check.
  const std::pair<const char*, AuthorityError> failures[] = {
      {"missing", AuthorityError::tool_not_found("missing")},
      {"Count", AuthorityError::tool_not_found("Count")},
      {"twin", AuthorityError::backend_failure("service tool name twin resolved ambiguously to 2 operations")},
      {"incapable", AuthorityError::backend_failure("service tool incapable has no capability")},
      {"multi", AuthorityError::backend_failure("service tool multi has multiple capabilities and cannot be called as "
                                                "a dynamic MCP tool without an explicit primary capability")},
      {"idle", AuthorityError::backend_failure("service operation urn:op:f has no execution affordance")},
      {"multi-idle", AuthorityError::backend_failure("service tool multi-idle has multiple capabilities and cannot be "
                                                     "called as a dynamic MCP tool without an explicit primary "
                                                     "capability")},
      {"bare-idle", AuthorityError::backend_failure("service tool bare-idle has no capability")},
  };
  for (const auto& [name, error] : failures) {
    SCOPED_TRACE(name);
    const auto result = resolve_tool_among(candidates, name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
}

TEST(ListCandidates, KeepsOrderAndPairsEachIriWithItsDescriptor) {
  OperationCandidate a = candidate("urn:op:a", "a", {"urn:cap:a"});
  a.input_schema = Json{{"type", "object"}};
  // The second candidate shares the tool name "a" and has no capability, yet it is still listed:
  // listing applies none of the resolution checks.
  std::vector<OperationCandidate> candidates = {a, candidate("urn:op:b", "a", {})};
  const auto records = list_candidates(candidates);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].operation_iri, "urn:op:a");
  // tool_descriptor is called on a temporary copy so that candidates stays intact for the next
  // comparison.
  EXPECT_EQ(records[0].descriptor, OperationCandidate(candidates[0]).tool_descriptor());
  EXPECT_EQ(records[1].operation_iri, "urn:op:b");
  EXPECT_EQ(records[1].descriptor, OperationCandidate(candidates[1]).tool_descriptor());
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
