// Folding SPARQL JSON result rows into operation candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_authority/fuseki_backend/fold.hpp"
#include "unit/semantic_authority/fuseki_backend/sparql_document.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

using test_support::results;
using test_support::row;

// Runs the fold and records a test failure, carrying the error text, when it fails. It then
// returns an empty vector, so the caller's own size or content checks still run and fail instead
// of dereferencing an error.
std::vector<OperationCandidate> fold_ok(const Json& document) {
  auto folded = fold_sparql_results(document);
  EXPECT_TRUE(folded.has_value()) << (folded ? "" : folded.error().to_string());
  return folded ? std::move(*folded) : std::vector<OperationCandidate>{};
}

// Expects the fold to fail with the BackendFailure kind and returns only the detail text. On an
// unexpected success it returns an empty string, so the caller's comparison of the detail also
// reports the mismatch.
std::string fold_error(const Json& document) {
  auto folded = fold_sparql_results(document);
  EXPECT_FALSE(folded.has_value());
  if (folded) return "";
  EXPECT_EQ(folded.error().kind, AuthorityError::Kind::BackendFailure);
  return folded.error().detail;
}

// Keeps only the operation strings, in the order the fold returned them, so a test can compare the
// ordering as one vector.
std::vector<std::string> iris(const std::vector<OperationCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.operation);
  return out;
}

// Every text parses as JSON but has no array at results.bindings. The top level is an array,
// results is absent or not an object, bindings is an object or null, or bindings sits at the top
// level instead of under results. All of these give the same detail.
TEST(FoldSparqlResults, DocumentsWithoutABindingsArrayFail) {
  for (const char* text : {R"({})", R"([])", R"({"results":{}})", R"({"results":[]})", R"({"results":{"bindings":{}}})",
                           R"({"results":{"bindings":null}})", R"({"head":{},"bindings":[]})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fold_error(*parse_json(text)), "Fuseki result is missing results.bindings");
  }
}

// An empty bindings array is a success with zero candidates, not an error.
TEST(FoldSparqlResults, EmptyBindingsGiveNoCandidates) { EXPECT_TRUE(fold_ok(results(Json::array())).empty()); }

// Each unusable row sits between two good rows, so one bad row fails the call whichever side the
// good rows are on. The four cases are: operation unbound, a value member that is a number, a
// binding with no value member, and a binding that is a plain string.
TEST(FoldSparqlResults, ARowWithoutAUsableOperationFailsTheWholeCall) {
  const Json good = row({{"operation", "urn:op:a"}, {"toolName", "a"}});
  const Json unusable[] = {
      row({{"toolName", "b"}}),
      Json{{"operation", {{"type", "uri"}, {"value", 7}}}},
      Json{{"operation", {{"type", "uri"}}}},
      Json{{"operation", "urn:op:b"}},
  };
  for (const Json& bad : unusable) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(fold_error(results({good, bad, good})), "Fuseki row is missing binding operation");
  }
}

// A number, a string, null and an array holding a valid row are all passed over without failing
// the call. An object row that lacks operation fails the whole call instead. Only urn:op:a comes
// out.
TEST(FoldSparqlResults, NonObjectElementsAreSkipped) {
  const Json nested = Json::array({row({{"operation", "urn:op:x"}})});
  const auto candidates = fold_ok(results({1, "row", nullptr, nested, row({{"operation", "urn:op:a"}})}));
  EXPECT_EQ(iris(candidates), (std::vector<std::string>{"urn:op:a"}));
}

// The order is plain byte order. "urn:op:B" comes first because 'B' is 0x42 and 'a' is 0x61, and
// "urn:op:a" precedes "urn:op:ab" as its prefix. The two b rows are not adjacent and still merge.
TEST(FoldSparqlResults, CandidatesComeOutInByteOrderOfTheirIri) {
  const auto candidates = fold_ok(results({
      row({{"operation", "urn:op:b"}, {"capability", "urn:cap:1"}}),
      row({{"operation", "urn:op:ab"}}),
      row({{"operation", "urn:op:a"}}),
      row({{"operation", "urn:op:B"}}),
      row({{"operation", "urn:op:b"}, {"capability", "urn:cap:2"}}),
  }));
  EXPECT_EQ(iris(candidates), (std::vector<std::string>{"urn:op:B", "urn:op:a", "urn:op:ab", "urn:op:b"}));
  // The rows of b arrived apart and still fold into one candidate.
  EXPECT_EQ(candidates.back().capabilities, (std::vector<std::string>{"urn:cap:1", "urn:cap:2"}));
}

// For a, the second row's values are all ignored. For b, the first row binds nothing descriptive
// and the later row's values are still ignored, so "first" means the operation's first row, not
// the first row that binds the field. The defaults are then: empty tool_name and description, no
// title, an empty-object input schema and no output schema.
TEST(FoldSparqlResults, DescriptiveFieldsComeFromTheFirstRowOnly) {
  const auto candidates = fold_ok(results({
      row({{"operation", "urn:op:a"},
           {"toolName", "first"},
           {"title", "First"},
           {"description", "one"},
           {"inputSchema", R"({"type":"object"})"},
           {"outputSchema", "[1]"}}),
      row({{"operation", "urn:op:a"},
           {"toolName", "second"},
           {"title", "Second"},
           {"description", "two"},
           {"inputSchema", "{}"},
           {"outputSchema", "{}"}}),
      row({{"operation", "urn:op:b"}}),
      row({{"operation", "urn:op:b"},
           {"toolName", "late"},
           {"title", "Late"},
           {"description", "late"},
           {"inputSchema", "[]"},
           {"outputSchema", "[]"}}),
  }));
  ASSERT_EQ(candidates.size(), 2U);
  const OperationCandidate& a = candidates[0];
  EXPECT_EQ(a.tool_name, "first");
  EXPECT_EQ(a.title, "First");
  EXPECT_EQ(a.description, "one");
  EXPECT_EQ(a.input_schema, Json({{"type", "object"}}));
  EXPECT_EQ(a.output_schema, Json::array({1}));

  const OperationCandidate& b = candidates[1];
  EXPECT_EQ(b.tool_name, "");
  EXPECT_EQ(b.title, std::nullopt);
  EXPECT_EQ(b.description, "");
  EXPECT_EQ(b.input_schema, Json::object());
  EXPECT_EQ(b.output_schema, std::nullopt);
}

// An unbound schema gives an empty-object input and no output. Bound text that is not exactly one
// JSON document (garbage, trailing text, an empty string) gives an empty object for both.
// Surrounding whitespace is accepted, and arrays and scalars such as 42 are kept as parsed.
TEST(FoldSparqlResults, SchemaTextsParseAsOneDocumentOrFallBackToAnEmptyObject) {
  struct Case {
    const char* text;  // nullptr: variable unbound
    Json input;
    std::optional<Json> output;
  };
  const Case cases[] = {
      {nullptr, Json::object(), std::nullopt},
      {"not json", Json::object(), Json::object()},
      {R"({"type":"object"} x)", Json::object(), Json::object()},
      {"", Json::object(), Json::object()},
      {"[]", Json::array(), Json::array()},
      {" \n{\"type\": \"object\"}\t", Json{{"type", "object"}}, Json{{"type", "object"}}},
      {"42", 42, 42},
      {"{}", Json::object(), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unbound)");
    // The row starts with no schema variables and is replaced only when the case has text, so the
    // unbound case binds neither inputSchema nor outputSchema.
    Json r = row({{"operation", "urn:op:a"}});
    if (c.text) r = row({{"operation", "urn:op:a"}, {"inputSchema", c.text}, {"outputSchema", c.text}});
    const auto candidates = fold_ok(results(Json::array({r})));
    ASSERT_EQ(candidates.size(), 1U);
    EXPECT_EQ(candidates[0].input_schema, c.input);
    EXPECT_EQ(candidates[0].output_schema, c.output);
  }
}

// The capabilities z, a, z reduce to z, a. A row without predicate adds no constraint even when it
// carries values (row five). Row six repeats row three's predicate and literal and is dropped. Row
// seven differs from row one only by its literal and is kept. Literals are held as JSON strings.
TEST(FoldSparqlResults, CapabilitiesAndConstraintsAreDistinctInOrderOfFirstAppearance) {
  const auto candidates = fold_ok(results({
      row({{"operation", "urn:op:a"},
           {"capability", "urn:cap:z"},
           {"predicate", "urn:p:format"},
           {"objectValue", "urn:fmt:pdf"}}),
      row({{"operation", "urn:op:a"},
           {"capability", "urn:cap:a"},
           {"predicate", "urn:p:format"},
           {"objectValue", "urn:fmt:pdf"}}),
      row({{"operation", "urn:op:a"},
           {"capability", "urn:cap:z"},
           {"predicate", "urn:p:pages"},
           {"literalValue", "42"}}),
      row({{"operation", "urn:op:a"}, {"predicate", "urn:p:bare"}}),
      row({{"operation", "urn:op:a"}, {"objectValue", "urn:ignored"}, {"literalValue", "ignored"}}),
      row({{"operation", "urn:op:a"}, {"predicate", "urn:p:pages"}, {"literalValue", "42"}}),
      row({{"operation", "urn:op:a"},
           {"predicate", "urn:p:format"},
           {"objectValue", "urn:fmt:pdf"},
           {"literalValue", "pdf"}}),
  }));
  ASSERT_EQ(candidates.size(), 1U);
  EXPECT_EQ(candidates[0].capabilities, (std::vector<std::string>{"urn:cap:z", "urn:cap:a"}));
  // The expected constraints follow the order of first appearance: rows one, three, four and
  // seven.
  const std::vector<ResolvedConstraint> expected = {
      {"urn:p:format", "urn:fmt:pdf", std::nullopt},
      {"urn:p:pages", std::nullopt, Json("42")},
      {"urn:p:bare", std::nullopt, std::nullopt},
      {"urn:p:format", "urn:fmt:pdf", Json("pdf")},
  };
  EXPECT_EQ(candidates[0].constraints, expected);
}

// An argument needs a role, a key and a valueKind, so the no-kind and no-role rows are dropped.
// The role is matched case-sensitively ("Input" is dropped), but valueKind is kept as given
// ("Text"). Within a role the first row of a key wins. The same key under another role is a
// separate argument.
TEST(FoldSparqlResults, ArgumentsGoToTheirRoleAndTheFirstOfAKeyWins) {
  const auto candidates = fold_ok(results({
      row({{"operation", "urn:op:a"},
           {"argumentRole", "input"},
           {"argumentKey", "text"},
           {"valueKind", "json"},
           {"requiredFlag", "true"}}),
      row({{"operation", "urn:op:a"},
           {"argumentRole", "input"},
           {"argumentKey", "text"},
           {"valueKind", "other"},
           {"requiredFlag", "false"}}),
      row({{"operation", "urn:op:a"}, {"argumentRole", "parameter"}, {"argumentKey", "text"}, {"valueKind", "json"}}),
      row({{"operation", "urn:op:a"},
           {"argumentRole", "output"},
           {"argumentKey", "result"},
           {"valueKind", "json"},
           {"requiredFlag", "1"}}),
      row({{"operation", "urn:op:a"}, {"argumentRole", "Input"}, {"argumentKey", "odd"}, {"valueKind", "json"}}),
      row({{"operation", "urn:op:a"}, {"argumentRole", "input"}, {"argumentKey", "no-kind"}}),
      row({{"operation", "urn:op:a"}, {"argumentKey", "no-role"}, {"valueKind", "json"}}),
      row({{"operation", "urn:op:a"}, {"argumentRole", "input"}, {"argumentKey", "mode"}, {"valueKind", "Text"}}),
  }));
  ASSERT_EQ(candidates.size(), 1U);
  // The three lists are inputs, then parameters, then outputs. A role's arguments keep the order
  // of their first rows.
  const ServiceInterface expected{
      {{"text", "json", true, ArgumentRole::Input}, {"mode", "Text", false, ArgumentRole::Input}},
      {{"text", "json", false, ArgumentRole::Parameter}},
      {{"result", "json", true, ArgumentRole::Output}},
  };
  EXPECT_EQ(candidates[0].interface, expected);
}

// The flag is compared as an exact string. Only "true" and "1" count. Other casings, a leading
// space and an unbound flag all give false.
TEST(FoldSparqlResults, OnlyTrueAndOneMakeAnArgumentRequired) {
  const std::pair<const char*, bool> cases[] = {{"true", true},   {"1", true},      {"TRUE", false},
                                                {"True", false},  {"yes", false},   {"0", false},
                                                {"false", false}, {" true", false}, {nullptr, false}};
  for (const auto& [flag, required] : cases) {
    SCOPED_TRACE(flag ? flag : "(unbound)");
    Json r = row({{"operation", "urn:op:a"}, {"argumentRole", "input"}, {"argumentKey", "k"}, {"valueKind", "json"}});
    // The requiredFlag binding is set directly as a literal object only when the case has a flag,
    // so the nullptr case leaves it unbound.
    if (flag) r["requiredFlag"] = {{"type", "literal"}, {"value", flag}};
    const auto candidates = fold_ok(results(Json::array({r})));
    ASSERT_EQ(candidates.size(), 1U);
    ASSERT_EQ(candidates[0].interface.inputs.size(), 1U);
    EXPECT_EQ(candidates[0].interface.inputs[0].required, required);
  }
}

// An executor counts only when protocol, module and function are all bound. A later complete row
// replaces an earlier one (p2 over p1), and an incomplete row (p3, with no function) leaves the
// earlier value in place. Every row of b is incomplete, so b has no execution.
TEST(FoldSparqlResults, TheLastCompleteExecutorRowWins) {
  const auto candidates = fold_ok(results({
      row({{"operation", "urn:op:a"},
           {"executorProtocol", "p1"},
           {"executorModule", "m1"},
           {"executorFunction", "f1"}}),
      row({{"operation", "urn:op:a"},
           {"executorProtocol", "p2"},
           {"executorModule", "m2"},
           {"executorFunction", "f2"}}),
      row({{"operation", "urn:op:a"}, {"executorProtocol", "p3"}, {"executorModule", "m3"}}),
      row({{"operation", "urn:op:b"}, {"executorProtocol", "p"}, {"executorFunction", "f"}}),
  }));
  ASSERT_EQ(candidates.size(), 2U);
  EXPECT_EQ(candidates[0].execution, (ExecutionAffordance{"p2", "m2", "f2"}));
  EXPECT_EQ(candidates[1].execution, std::nullopt);
}

// A binding yields a value only when it is an object whose value member is a string. Members such
// as type and datatype are ignored. An empty string is a value, not an absence.
TEST(Binding, ReadsOnlyAStringValueMember) {
  const Json r = *parse_json(R"({
    "plain": {"type": "literal", "value": "text", "datatype": "urn:ignored"},
    "empty": {"value": ""},
    "number": {"value": 5},
    "no-value": {"type": "uri"},
    "not-object": "text"
  })");
  // binding takes the row as its underlying object map, so the parsed document is viewed through
  // object_t.
  const auto& object = r.get_ref<const Json::object_t&>();
  EXPECT_EQ(binding(object, "plain"), "text");
  EXPECT_EQ(binding(object, "empty"), "");
  EXPECT_EQ(binding(object, "number"), std::nullopt);
  EXPECT_EQ(binding(object, "no-value"), std::nullopt);
  EXPECT_EQ(binding(object, "not-object"), std::nullopt);
  EXPECT_EQ(binding(object, "missing"), std::nullopt);
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
