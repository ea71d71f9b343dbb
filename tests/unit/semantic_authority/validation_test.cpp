// Request well-formedness and the interface check: each rule's exact text and
// which rule wins when several are broken.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "semantic_authority/validation.hpp"

namespace vk::semantic_authority {
namespace {

// Builds an argument with the given key and kind. Its data is always the integer 1; no case here
// varies data.
ServiceArgument json_argument(std::string key, std::string kind = "json") {
  return {std::move(key), {std::move(kind), 1}};
}

// Passes every rule, as the "Valid" case shows. Each case changes one or two fields of this
// request, so the detail comes from those fields alone.
ServiceCallRequest valid_request() {
  ServiceCallRequest request;
  request.protocol = "vk.service.call.v1";
  request.selection.capability = "urn:cap";
  request.selection.constraints = {{"urn:p", {"json", "v"}}};
  request.inputs = {json_argument("a")};
  request.parameters = {json_argument("b")};
  return request;
}

// The detail of the failure, or "" when the check passed.
std::string detail_of(const std::expected<void, AuthorityError>& result) {
  // An empty string stands for a pass, so one comparison covers cases that pass and cases that
  // fail.
  if (result) return "";
  // Every failure, whatever the rule, must be of kind InvalidServiceRequest.
  EXPECT_EQ(result.error().kind, AuthorityError::Kind::InvalidServiceRequest);
  return result.error().detail;
}

struct RequestCase {
  const char* name;
  // Mutates the valid request in place before validation runs.
  std::function<void(ServiceCallRequest&)> change;
  const char* detail;  // "" when the request passes
};

class RequestRuleTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestRuleTest, ReportsTheFirstBrokenRule) {
  ServiceCallRequest request = valid_request();
  GetParam().change(request);
  EXPECT_EQ(detail_of(validate_service_call_request(request)), GetParam().detail);
}

// Rules run in this order: protocol, capability, constraints, inputs, then parameters. For each
// constraint, predicate is checked before kind; for each argument, key before duplicate before
// kind. Blank means whitespace only, including U+3000, U+00A0, U+2028 and newline. Capability and
// predicate also need a colon, yet still report "non-empty". Kinds must equal "json" exactly, so
// case and spaces count. Duplicate keys compare byte for byte and only within one list. Context is
// not examined.
INSTANTIATE_TEST_SUITE_P(
    Rules, RequestRuleTest,
    testing::Values(
        RequestCase{"Valid", [](ServiceCallRequest&) {}, ""},
        RequestCase{"ProtocolTrailingSpace", [](auto& r) { r.protocol += ' '; }, "protocol must be vk.service.call.v1"},
        RequestCase{"ProtocolBeforeCapability",
                    [](auto& r) {
                      // Both fields are broken, and protocol is reported because it is checked
                      // first.
                      r.protocol = "vk.service.call.v2";
                      r.selection.capability = "";
                    },
                    "protocol must be vk.service.call.v1"},
        RequestCase{"CapabilitySpaces", [](auto& r) { r.selection.capability = "  \t"; },
                    "capability must be non-empty"},
        RequestCase{"CapabilityUnicodeSpace", [](auto& r) { r.selection.capability = "\u3000\u00a0"; },
                    "capability must be non-empty"},
        RequestCase{"CapabilityWithoutColon", [](auto& r) { r.selection.capability = "capability"; },
                    "capability must be non-empty"},
        RequestCase{"CapabilityPaddedWithColon", [](auto& r) { r.selection.capability = " a:b "; }, ""},
        RequestCase{"CapabilityBareColon", [](auto& r) { r.selection.capability = ":"; }, ""},
        RequestCase{"PredicateWithoutColon", [](auto& r) { r.selection.constraints[0].predicate = "p"; },
                    "constraint predicate must be non-empty"},
        RequestCase{"ConstraintKindBlank", [](auto& r) { r.selection.constraints[0].value.kind = " "; },
                    "constraint value kind must be non-empty"},
        RequestCase{"ConstraintKindOther", [](auto& r) { r.selection.constraints[0].value.kind = " json"; },
                    "unsupported constraint value kind:  json"},
        RequestCase{"SecondConstraintChecked",
                    [](auto& r) {
                      // A second constraint is checked as well, and its kind text is quoted in the
                      // detail.
                      r.selection.constraints.push_back({"urn:q", {"text", 1}});
                    },
                    "unsupported constraint value kind: text"},
        RequestCase{"ConstraintsBeforeInputs",
                    [](auto& r) {
                      // Both the predicate and the input key are empty; the constraint error wins.
                      r.selection.constraints[0].predicate = "";
                      r.inputs[0].key = "";
                    },
                    "constraint predicate must be non-empty"},
        RequestCase{"InputKeyBlankBeforeKind", [](auto& r) { r.inputs = {json_argument(" ", "")}; },
                    "input key must be non-empty"},
        RequestCase{"InputDuplicate", [](auto& r) { r.inputs.push_back(json_argument("a")); },
                    "duplicate input key: a"},
        RequestCase{"DuplicateBeforeLaterKind", [](auto& r) { r.inputs.push_back(json_argument("a", "bad")); },
                    "duplicate input key: a"},
        RequestCase{"KeysDifferingBySpaceAreDistinct", [](auto& r) { r.inputs.push_back(json_argument("a ")); }, ""},
        RequestCase{"SameKeyInBothLists", [](auto& r) { r.parameters = {json_argument("a")}; }, ""},
        RequestCase{"InputKindBlank", [](auto& r) { r.inputs[0].value.kind = ""; },
                    "input value kind must be non-empty"},
        RequestCase{"InputKindCapitals", [](auto& r) { r.inputs[0].value.kind = "JSON"; },
                    "unsupported input value kind: JSON"},
        RequestCase{"InputsBeforeParameters",
                    [](auto& r) {
                      // A bad input kind is reported even though a parameter key is also empty,
                      // because inputs are checked first.
                      r.inputs[0].value.kind = "x";
                      r.parameters[0].key = "";
                    },
                    "unsupported input value kind: x"},
        RequestCase{"ParameterKeyBlank", [](auto& r) { r.parameters[0].key = "\u2028"; },
                    "parameter key must be non-empty"},
        RequestCase{"ParameterDuplicate", [](auto& r) { r.parameters.push_back(json_argument("b")); },
                    "duplicate parameter key: b"},
        RequestCase{"ParameterKindBlank", [](auto& r) { r.parameters[0].value.kind = "\n"; },
                    "parameter value kind must be non-empty"},
        RequestCase{"ParameterKindOther", [](auto& r) { r.parameters[0].value.kind = "json "; },
                    "unsupported parameter value kind: json "},
        RequestCase{"ContextNotExamined", [](auto& r) { r.context["anything"] = nullptr; }, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A declaration whose role field is always Input. Only its required flag, key and kind vary.
ServiceInterfaceArgument declared(std::string key, bool required, std::string kind = "json") {
  return {std::move(key), std::move(kind), required, ArgumentRole::Input};
}

struct InterfaceCase {
  const char* name;
  std::vector<ServiceArgument> inputs;
  std::vector<ServiceArgument> parameters;
  // Declaration lists for inputs, parameters and outputs, in that order, judging by how the cases
  // below fill them.
  ServiceInterface interface;
  const char* detail;
};

class InterfaceRuleTest : public testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceRuleTest, ReportsTheFirstBrokenRule) {
  ServiceCallRequest request = valid_request();
  // Only the argument lists are replaced; the rest of the valid request stays, so only the
  // interface check can fail.
  request.inputs = GetParam().inputs;
  request.parameters = GetParam().parameters;
  EXPECT_EQ(detail_of(validate_service_interface(request, GetParam().interface)), GetParam().detail);
}

// Missing required inputs are reported before unknown ones, and the first required declaration in
// order is named: "a", not "c". Keys compare byte for byte, so "A" does not satisfy "a". A sent
// argument's kind must equal its declared kind, and with repeated declarations the first one
// decides. Inputs are checked before parameters. Output declarations are never required of a
// request. The list a declaration sits in sets its role, whatever its role field says.
INSTANTIATE_TEST_SUITE_P(
    Rules, InterfaceRuleTest,
    testing::Values(
        InterfaceCase{"NothingDeclaredNothingSent", {}, {}, {}, ""},
        InterfaceCase{"OptionalInputOmitted", {}, {}, {{declared("a", false)}, {}, {}}, ""},
        InterfaceCase{"OptionalInputSent", {json_argument("a")}, {}, {{declared("a", false)}, {}, {}}, ""},
        InterfaceCase{"UnknownInput", {json_argument("x")}, {}, {{declared("a", false)}, {}, {}}, "unknown input: x"},
        InterfaceCase{"MissingRequiredBeforeUnknown",
                      {json_argument("x")},
                      {},
                      {{declared("b", false), declared("a", true), declared("c", true)}, {}, {}},
                      "missing required input: a"},
        InterfaceCase{"KeysCompareByteForByte",
                      {json_argument("A")},
                      {},
                      {{declared("a", true)}, {}, {}},
                      "missing required input: a"},
        InterfaceCase{"KindMustMatchDeclaration",
                      {},
                      {json_argument("p")},
                      {{}, {declared("p", true, "text")}, {}},
                      "parameter p must use value kind text"},
        InterfaceCase{"FirstDeclarationDecides",
                      {json_argument("k")},
                      {},
                      {{declared("k", false, " json"), declared("k", true)}, {}, {}},
                      "input k must use value kind  json"},
        InterfaceCase{"NoParametersDeclared", {}, {json_argument("p")}, {}, "unknown parameter: p"},
        InterfaceCase{"InputsBeforeParameters", {json_argument("x")}, {json_argument("y")}, {}, "unknown input: x"},
        InterfaceCase{"OutputsPlayNoPart", {}, {}, {{}, {}, {declared("o", true)}}, ""},
        InterfaceCase{"ListDecidesRoleNotRoleField",
                      {},
                      {json_argument("p")},
                      {{}, {{"p", "json", true, ArgumentRole::Output}}, {}},
                      ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vk::semantic_authority
