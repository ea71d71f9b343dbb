#include "semantic_authority/model.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "common/try.hpp"

namespace vk::semantic_authority {

std::string_view role_text(ArgumentRole role) noexcept {
  switch (role) {
    case ArgumentRole::Input: return "input";
    case ArgumentRole::Parameter: return "parameter";
    case ArgumentRole::Output: return "output";
  }
  return "input";
}

namespace {

// Reading: every failure is the reader's one-line message.
template <typename T>
using Read = std::expected<T, std::string>;

std::string invalid_type(const Json& value, std::string_view expected) {
  std::string message = "invalid type: " + describe_json_value(value) + ", expected ";
  message += expected;
  return message;
}

Read<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

template <typename T>
Read<std::vector<T>> read_list(const Json& value, Read<T> (*read_element)(const Json&)) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  const auto& elements = value.get_ref<const Json::array_t&>();
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Json& element : elements) out.push_back(VK_TRY(read_element(element)));
  return out;
}

Read<Json::object_t> read_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  return value.get_ref<const Json::object_t&>();
}

// One field of a record: its JSON key, whether it may be omitted, and how its
// value is stored into the record.
template <typename R>
struct Field {
  std::string_view name;
  bool required;
  Read<void> (*read)(R& record, const Json& value);
};

// What a record reader needs to know about its record.
template <typename R, std::size_t N>
struct RecordShape {
  std::string_view name;           // "ServiceCallRequest"
  std::string_view expected_keys;  // tail of the unknown-field message
  std::array<Field<R>, N> fields;  // in declaration order
};

// Reads a record from an object (keys in the object's order, the first
// failure wins, then the first missing required field) or from an array (the
// fields positionally, trailing defaulted fields may be left out).
template <typename R, std::size_t N>
Read<R> read_record(const Json& value, const RecordShape<R, N>& shape) {
  R record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      std::size_t index = 0;
      while (index < N && shape.fields[index].name != key) ++index;
      if (index == N) {
        std::string message = "unknown field `" + key + "`, ";
        message += shape.expected_keys;
        return std::unexpected(std::move(message));
      }
      VK_TRY(shape.fields[index].read(record, member));
      seen[index] = true;
    }
    for (std::size_t index = 0; index < N; ++index) {
      if (shape.fields[index].required && !seen[index]) {
        std::string message = "missing field `";
        message += shape.fields[index].name;
        message += '`';
        return std::unexpected(std::move(message));
      }
    }
    return record;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    for (std::size_t index = 0; index < N; ++index) {
      if (index < elements.size()) {
        VK_TRY(shape.fields[index].read(record, elements[index]));
      } else if (shape.fields[index].required) {
        std::string message = "invalid length " + std::to_string(elements.size()) + ", expected struct ";
        message += shape.name;
        message += " with " + std::to_string(N) + " elements";
        return std::unexpected(std::move(message));
      }
    }
    if (elements.size() > N) {
      return std::unexpected("invalid length " + std::to_string(elements.size()) +
                             ", expected fewer elements in array");
    }
    return record;
  }
  std::string expected = "struct ";
  expected += shape.name;
  return std::unexpected(invalid_type(value, expected));
}

Read<ServiceValue> read_value(const Json& value) {
  static constexpr RecordShape<ServiceValue, 2> shape{
      "ServiceValue",
      "expected `kind` or `data`",
      {{
          {"kind", true, [](ServiceValue& r, const Json& v) -> Read<void> {
             r.kind = VK_TRY(read_text(v));
             return {};
           }},
          {"data", true, [](ServiceValue& r, const Json& v) -> Read<void> {
             r.data = v;
             return {};
           }},
      }}};
  return read_record(value, shape);
}

Read<ServiceArgument> read_argument(const Json& value) {
  static constexpr RecordShape<ServiceArgument, 2> shape{
      "ServiceArgument",
      "expected `key` or `value`",
      {{
          {"key", true, [](ServiceArgument& r, const Json& v) -> Read<void> {
             r.key = VK_TRY(read_text(v));
             return {};
           }},
          {"value", true, [](ServiceArgument& r, const Json& v) -> Read<void> {
             r.value = VK_TRY(read_value(v));
             return {};
           }},
      }}};
  return read_record(value, shape);
}

Read<ServiceConstraint> read_constraint(const Json& value) {
  static constexpr RecordShape<ServiceConstraint, 2> shape{
      "ServiceConstraint",
      "expected `predicate` or `value`",
      {{
          {"predicate", true, [](ServiceConstraint& r, const Json& v) -> Read<void> {
             r.predicate = VK_TRY(read_text(v));
             return {};
           }},
          {"value", true, [](ServiceConstraint& r, const Json& v) -> Read<void> {
             r.value = VK_TRY(read_value(v));
             return {};
           }},
      }}};
  return read_record(value, shape);
}

Read<ServiceSelection> read_selection(const Json& value) {
  static constexpr RecordShape<ServiceSelection, 2> shape{
      "ServiceSelection",
      "expected `capability` or `constraints`",
      {{
          {"capability", true, [](ServiceSelection& r, const Json& v) -> Read<void> {
             r.capability = VK_TRY(read_text(v));
             return {};
           }},
          {"constraints", false, [](ServiceSelection& r, const Json& v) -> Read<void> {
             r.constraints = VK_TRY(read_list(v, read_constraint));
             return {};
           }},
      }}};
  return read_record(value, shape);
}

constexpr RecordShape<ServiceCallRequest, 5> kRequestShape{
    "ServiceCallRequest",
    "expected one of `protocol`, `selection`, `inputs`, `parameters`, `context`",
    {{
        {"protocol", true, [](ServiceCallRequest& r, const Json& v) -> Read<void> {
           r.protocol = VK_TRY(read_text(v));
           return {};
         }},
        {"selection", true, [](ServiceCallRequest& r, const Json& v) -> Read<void> {
           r.selection = VK_TRY(read_selection(v));
           return {};
         }},
        {"inputs", false, [](ServiceCallRequest& r, const Json& v) -> Read<void> {
           r.inputs = VK_TRY(read_list(v, read_argument));
           return {};
         }},
        {"parameters", false, [](ServiceCallRequest& r, const Json& v) -> Read<void> {
           r.parameters = VK_TRY(read_list(v, read_argument));
           return {};
         }},
        {"context", false, [](ServiceCallRequest& r, const Json& v) -> Read<void> {
           r.context = VK_TRY(read_map(v));
           return {};
         }},
    }}};

}  // namespace

std::expected<ServiceCallRequest, std::string> read_service_call_request(const Json& value) {
  return read_record(value, kRequestShape);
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

Json to_json(const ToolResult& result) {
  Json out = Json::object();
  out["content"] = result.content;
  out["isError"] = result.is_error;
  out["metadata"] = result.metadata;
  return out;
}

}  // namespace vk::semantic_authority
