/*
 * Reads a ServiceCallRequest out of already parsed JSON and writes the value, argument and result
 * records back out as JSON objects. To read, each record is described by a constant shape table of
 * named fields, which is handed to the generic record reader. The JsonRecordFormat adapter tells
 * that reader how to walk JSON objects and arrays and what a failure looks like. The shapes nest:
 * the request shape reads the selection and argument shapes, the selection shape reads the
 * constraint shape, and those read the value shape. Nothing here keeps state between calls.
 */
#include "semantic_authority/model.hpp"

#include <cstddef>
#include <string>

#include "common/record_reader.hpp"

namespace vk::semantic_authority {

// The switch covers all three enumerators. The trailing return only answers a value outside the
// enum, such as one made by a cast, and gives it the input text.
std::string_view role_text(ArgumentRole role) noexcept {
  switch (role) {
    case ArgumentRole::Input: return "input";
    case ArgumentRole::Parameter: return "parameter";
    case ArgumentRole::Output: return "output";
  }
  return "input";
}

namespace {

// JSON as the record reader sees it: objects are read in key order, records
// may also be written positionally, and a failure is the one-line message.
struct JsonRecordFormat {
  using Node = Json;
  using Error = std::string;
  // Lets the reader accept a record written as an array as well as an object, which is the
  // positional form read_service_call_request accepts.
  static constexpr bool kPositional = true;

  // Returns null for anything but an object, which is how the reader learns a value is not a
  // record. The pointer refers into `value`, so it is valid only while that Json lives.
  static const Json::object_t* members(const Json& value) {
    return value.is_object() ? &value.get_ref<const Json::object_t&>() : nullptr;
  }
  static std::string_view key(const Json::object_t::value_type& member) { return member.first; }
  static const Json& value(const Json::object_t::value_type& member) { return member.second; }
  static const Json::array_t* sequence(const Json& value) {
    return value.is_array() ? &value.get_ref<const Json::array_t&>() : nullptr;
  }
  static std::string describe(const Json& value) { return describe_json_value(value); }
  // Both error hooks ignore the offending node or member, so an error is just the reader's message
  // text, with no location attached.
  static std::string value_error(std::string message, const Json&) { return message; }
  static std::string key_error(std::string message, const Json::object_t::value_type&) { return message; }
};

template <typename T>
using Read = std::expected<T, std::string>;

template <typename R, std::size_t N>
using Shape = RecordShape<JsonRecordFormat, R, N>;

template <const auto& S>
constexpr auto read_shape = read_record_of<JsonRecordFormat, S>;

template <auto ReadElement>
constexpr auto read_list = read_sequence<JsonRecordFormat, ReadElement>;

// Refuses non-strings with the reader's type message naming "a string"; numbers and booleans are
// not converted to text.
Read<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type<JsonRecordFormat>(value, "a string"));
  return value.get<std::string>();
}

// Accepts every value unchanged, null included, so ServiceValue::data can hold any JSON the caller
// sent.
Read<Json> read_any(const Json& value) { return value; }

// Returns the object by value, so the request's context is a copy independent of the parsed
// document.
Read<Json::object_t> read_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type<JsonRecordFormat>(value, "a map"));
  return value.get_ref<const Json::object_t&>();
}

// For example, {"kind": "json", "data": null} reads to kind "json" and a null data, because
// read_any accepts null.
constexpr Shape<ServiceValue, 2> kValueShape{"ServiceValue",
                                             {{
                                                 field<&ServiceValue::kind, read_text>("kind"),
                                                 field<&ServiceValue::data, read_any>("data"),
                                             }}};

constexpr Shape<ServiceArgument, 2> kArgumentShape{"ServiceArgument",
                                                   {{
                                                       field<&ServiceArgument::key, read_text>("key"),
                                                       field<&ServiceArgument::value, read_shape<kValueShape>>("value"),
                                                   }}};

constexpr Shape<ServiceConstraint, 2> kConstraintShape{
    "ServiceConstraint",
    {{
        field<&ServiceConstraint::predicate, read_text>("predicate"),
        field<&ServiceConstraint::value, read_shape<kValueShape>>("value"),
    }}};

constexpr Shape<ServiceSelection, 2> kSelectionShape{
    "ServiceSelection",
    {{
        field<&ServiceSelection::capability, read_text>("capability"),
        optional_field<&ServiceSelection::constraints, read_list<read_shape<kConstraintShape>>>("constraints"),
    }}};

// The protocol member is read as any string here. Comparing it with kServiceCallProtocol is left
// to validate_service_call_request.
constexpr Shape<ServiceCallRequest, 5> kRequestShape{
    "ServiceCallRequest",
    {{
        field<&ServiceCallRequest::protocol, read_text>("protocol"),
        field<&ServiceCallRequest::selection, read_shape<kSelectionShape>>("selection"),
        optional_field<&ServiceCallRequest::inputs, read_list<read_shape<kArgumentShape>>>("inputs"),
        optional_field<&ServiceCallRequest::parameters, read_list<read_shape<kArgumentShape>>>("parameters"),
        optional_field<&ServiceCallRequest::context, read_map>("context"),
    }}};

}  // namespace

// Reading checks only shape and JSON types. A request read successfully may still break validation
// rules, such as a blank key or a repeated argument key.
std::expected<ServiceCallRequest, std::string> read_service_call_request(const Json& value) {
  return read_record<JsonRecordFormat>(value, kRequestShape);
}

Json to_json(const ServiceValue& value) {
  Json out = Json::object();
  out["data"] = value.data;
  out["kind"] = value.kind;
  return out;
}

Json to_json(const ServiceArgument& argument) {
  Json out = Json::object();
  out["key"] = argument.key;
  out["value"] = to_json(argument.value);
  return out;
}

// The output uses the camel-case key isError for the is_error field; content and metadata are
// copied as they are.
Json to_json(const ToolResult& result) {
  Json out = Json::object();
  out["content"] = result.content;
  out["isError"] = result.is_error;
  out["metadata"] = result.metadata;
  return out;
}

}  // namespace vk::semantic_authority
