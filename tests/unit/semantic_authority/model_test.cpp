// Reading service call requests from parsed JSON, and writing the records
// that have a JSON form.

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority {
namespace {

// A text that fails to parse records a test failure but gives back a null Json, so the caller's
// own checks still run and report.
Json parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// One case: the JSON text to read, and the exact error message the reader must give.
struct ReadFailure {
  const char* input;
  const char* message;
};

class ReadFailureTest : public testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailureTest, ReportsTheReaderMessage) {
  // parse() comes first, so a case whose input fails to parse shows up as a parse failure, not a
  // reader message.
  const auto result = read_service_call_request(parse(GetParam().input));
  ASSERT_FALSE(result.has_value()) << GetParam().input;
  EXPECT_EQ(result.error(), GetParam().message) << GetParam().input;
}

// A required field that is absent is reported only after every present key has been checked. The
// first bad key in document order wins, even over an earlier unknown key, as "zzz" shows. Keys
// match exactly: "Protocol" and "kind " are unknown. An array may stand for any record, in field
// order. It needs at least the required leading fields and at most the field count, so a 6-element
// request array fails.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadFailureTest,
    testing::Values(
        // Missing required fields, reported in declaration order after all keys.
        ReadFailure{R"({})", "missing field `protocol`"},
        ReadFailure{R"({"selection":{"capability":"a:b"}})", "missing field `protocol`"},
        ReadFailure{R"({"protocol":"vk.service.call.v1"})", "missing field `selection`"},
        ReadFailure{R"({"protocol":"p","selection":{}})", "missing field `capability`"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b","constraints":[{"predicate":"p:q"}]}})",
                    "missing field `value`"},
        ReadFailure{
            R"({"protocol":"p","selection":{"capability":"a:b"},"inputs":[{"key":"k","value":{"kind":"json"}}]})",
            "missing field `data`"},
        // Unknown keys, one list per record.
        ReadFailure{R"({"protocol":"vk.service.call.v1","selection":{"capability":"a:b"},"extra":1})",
                    "unknown field `extra`, expected one of `protocol`, `selection`, `inputs`, `parameters`, "
                    "`context`"},
        ReadFailure{R"({"Protocol":"vk.service.call.v1"})",
                    "unknown field `Protocol`, expected one of `protocol`, `selection`, `inputs`, `parameters`, "
                    "`context`"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b","x":1}})",
                    "unknown field `x`, expected `capability` or `constraints`"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b","constraints":[{"x":1}]}})",
                    "unknown field `x`, expected `predicate` or `value`"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b"},"parameters":[{"key":"k","x":1}]})",
                    "unknown field `x`, expected `key` or `value`"},
        ReadFailure{
            R"({"protocol":"p","selection":{"capability":"a:b"},"inputs":[{"key":"k","value":{"kind ":"json"}}]})",
            "unknown field `kind `, expected `kind` or `data`"},
        // Wrong types, with the value described as the reader describes it.
        ReadFailure{R"(null)", "invalid type: null, expected struct ServiceCallRequest"},
        ReadFailure{R"(true)", "invalid type: boolean `true`, expected struct ServiceCallRequest"},
        ReadFailure{R"(7)", "invalid type: integer `7`, expected struct ServiceCallRequest"},
        ReadFailure{R"(-3)", "invalid type: integer `-3`, expected struct ServiceCallRequest"},
        ReadFailure{R"(1.5)", "invalid type: floating point `1.5`, expected struct ServiceCallRequest"},
        ReadFailure{R"("a\"b")", R"(invalid type: string "a\"b", expected struct ServiceCallRequest)"},
        ReadFailure{R"({"protocol":7})", "invalid type: integer `7`, expected a string"},
        ReadFailure{R"({"protocol":"p","selection":"x"})",
                    R"(invalid type: string "x", expected struct ServiceSelection)"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b","constraints":[1]}})",
                    "invalid type: integer `1`, expected struct ServiceConstraint"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b"},"inputs":[{"key":"k","value":false}]})",
                    "invalid type: boolean `false`, expected struct ServiceValue"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b"},"inputs":[null]})",
                    "invalid type: null, expected struct ServiceArgument"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b"},"inputs":null})",
                    "invalid type: null, expected a sequence"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b","constraints":{}}})",
                    "invalid type: map, expected a sequence"},
        ReadFailure{R"({"protocol":"p","selection":{"capability":"a:b"},"context":[]})",
                    "invalid type: sequence, expected a map"},
        // Keys in key order, first failure wins, before any missing field.
        ReadFailure{R"({"zzz":1,"context":null})", "invalid type: null, expected a map"},
        ReadFailure{R"({"inputs":5,"selection":{"capability":"a:b"}})",
                    "invalid type: integer `5`, expected a sequence"},
        ReadFailure{R"({"parameters":1,"inputs":2,"protocol":"p","selection":{}})",
                    "invalid type: integer `2`, expected a sequence"},
        // Positional form.
        ReadFailure{R"([])", "invalid length 0, expected struct ServiceCallRequest with 5 elements"},
        ReadFailure{R"(["vk.service.call.v1"])",
                    "invalid length 1, expected struct ServiceCallRequest with 5 elements"},
        ReadFailure{R"(["p",{"capability":"a:b"},[],[],{},1])", "invalid length 6, expected fewer elements in array"},
        ReadFailure{R"([7,{"capability":"a:b"},[],[],{},1])", "invalid type: integer `7`, expected a string"},
        ReadFailure{R"(["p",[]])", "invalid length 0, expected struct ServiceSelection with 2 elements"},
        ReadFailure{R"(["p",["a:b",[],1]])", "invalid length 3, expected fewer elements in array"},
        ReadFailure{R"(["p",["a:b",[["p:q"]]]])",
                    "invalid length 1, expected struct ServiceConstraint with 2 elements"},
        ReadFailure{R"(["p",["a:b"],[["k",["json"]]]])",
                    "invalid length 1, expected struct ServiceValue with 2 elements"},
        ReadFailure{R"(["p",["a:b"],[["k"]]])", "invalid length 1, expected struct ServiceArgument with 2 elements"},
        ReadFailure{R"(["p",["a:b"],[["k",["json",1,2]]]])", "invalid length 3, expected fewer elements in array"}));

// Only protocol and capability are set; everything else keeps its default. Each form in the next
// test must read back equal to this.
ServiceCallRequest minimal_request() {
  ServiceCallRequest request;
  request.protocol = "vk.service.call.v1";
  request.selection.capability = "a:b";
  return request;
}

TEST(ReadServiceCallRequest, OmittedKeysTakeTheirDefaults) {
  // The forms cover an object, a positional request with an object selection, a fully positional
  // request, and an object that spells out empty defaults. Reading them all as equal shows that
  // explicit empty lists and maps cannot be told apart from omitted keys.
  const char* forms[] = {
      R"({"protocol":"vk.service.call.v1","selection":{"capability":"a:b"}})",
      R"(["vk.service.call.v1",{"capability":"a:b"}])",
      R"(["vk.service.call.v1",["a:b"]])",
      R"({"protocol":"vk.service.call.v1","selection":["a:b",[]],"inputs":[],"parameters":[],"context":{}})",
  };
  for (const char* text : forms) {
    const auto result = read_service_call_request(parse(text));
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error();
    EXPECT_EQ(*result, minimal_request()) << text;
  }
}

TEST(ReadServiceCallRequest, KeepsEveryFieldAsSent) {
  // Reading does not trim, fold case or check values. The leading space in protocol, spaces around
  // capability, the kind "JSON", an empty kind and a repeated input key "k" all come through
  // unchanged. Arguments may be objects in any member order or [key, value] pairs.
  const auto result = read_service_call_request(parse(R"({
    "protocol": " vk.service.call.v1",
    "selection": {"capability": " a:b ", "constraints": [{"predicate": "p:q", "value": ["JSON", [1, "x"]]}]},
    "inputs": [{"key": "k", "value": {"kind": "json", "data": null}}, ["k", {"data": {"n": 1.5}, "kind": ""}]],
    "parameters": [{"value": {"kind": "json", "data": "s"}, "key": "p"}],
    "context": {"trace": [true], "z": null}
  })"));
  ASSERT_TRUE(result.has_value()) << result.error();

  ServiceCallRequest expected;
  expected.protocol = " vk.service.call.v1";
  expected.selection.capability = " a:b ";
  // Each constraint's value pairs its kind with JSON data, here built by parsing so the number and
  // string types match what the reader produced.
  expected.selection.constraints = {{"p:q", {"JSON", parse(R"([1,"x"])")}}};
  // The first input's data is the JSON null that "data": null gave, not an absent value; the
  // second input came from the positional form.
  expected.inputs = {{"k", {"json", nullptr}}, {"k", {"", parse(R"({"n":1.5})")}}};
  expected.parameters = {{"p", {"json", "s"}}};
  // Context is compared as a map of members, so its key order in the text does not matter.
  expected.context = parse(R"({"trace":[true],"z":null})").get<Json::object_t>();
  EXPECT_EQ(*result, expected);
  // Checks separately that an explicit "data": null is stored as a JSON null.
  EXPECT_TRUE(result->inputs[0].value.data.is_null());
}

TEST(ModelWriting, MembersComeOutInKeyOrder) {
  // Members come out sorted by key, not in declaration order: "data" before "kind".
  EXPECT_EQ(to_json_text(to_json(ServiceValue{"json", nullptr})), R"({"data":null,"kind":"json"})");
  EXPECT_EQ(to_json_text(to_json(ServiceArgument{"k", {"json", 1}})),
            R"({"key":"k","value":{"data":1,"kind":"json"}})");

  // The ToolResult fields are given positionally: content, the error flag, then metadata. Content
  // and metadata are deliberately unsorted in the source text.
  ToolResult result{parse(R"({"b":1,"a":[]})"), true, parse(R"({"z":"é","m":null})").get<Json::object_t>()};
  // Both the nested content object and metadata come out sorted. The non-ASCII "é" is written as
  // is, not escaped.
  EXPECT_EQ(to_json_text(to_json(result)),
            R"({"content":{"a":[],"b":1},"isError":true,"metadata":{"m":null,"z":"é"}})");
  // A default ToolResult still writes all three members: null content, false, and an empty
  // metadata map.
  EXPECT_EQ(to_json_text(to_json(ToolResult{})), R"({"content":null,"isError":false,"metadata":{}})");
}

}  // namespace
}  // namespace vk::semantic_authority
