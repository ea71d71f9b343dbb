// The plain records that carry a service call through the system, and their
// JSON forms. Records own their data; copies are deep.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vk::semantic_authority {

/// The one protocol identifier a service call may carry.
inline constexpr std::string_view kServiceCallProtocol = "vk.service.call.v1";

struct ServiceValue {
  std::string kind;
  Json data;  ///< any JSON value, null included
  friend bool operator==(const ServiceValue&, const ServiceValue&) = default;
};

struct ServiceArgument {
  std::string key;
  ServiceValue value;
  friend bool operator==(const ServiceArgument&, const ServiceArgument&) = default;
};

struct ServiceConstraint {
  std::string predicate;
  ServiceValue value;
  friend bool operator==(const ServiceConstraint&, const ServiceConstraint&) = default;
};

struct ServiceSelection {
  std::string capability;
  std::vector<ServiceConstraint> constraints;
  friend bool operator==(const ServiceSelection&, const ServiceSelection&) = default;
};

struct ServiceCallRequest {
  std::string protocol;
  ServiceSelection selection;
  std::vector<ServiceArgument> inputs;
  std::vector<ServiceArgument> parameters;
  Json::object_t context;
  friend bool operator==(const ServiceCallRequest&, const ServiceCallRequest&) = default;
};

enum class ArgumentRole { Input, Parameter, Output };

/// "input", "parameter" or "output".
[[nodiscard]] std::string_view role_text(ArgumentRole role) noexcept;

struct ServiceInterfaceArgument {
  std::string key;
  std::string value_kind;
  bool required = false;
  ArgumentRole role = ArgumentRole::Input;
  friend bool operator==(const ServiceInterfaceArgument&, const ServiceInterfaceArgument&) = default;
};

struct ServiceInterface {
  std::vector<ServiceInterfaceArgument> inputs;
  std::vector<ServiceInterfaceArgument> parameters;
  std::vector<ServiceInterfaceArgument> outputs;
  friend bool operator==(const ServiceInterface&, const ServiceInterface&) = default;
};

struct ExecutionAffordance {
  std::string protocol;
  std::string module;
  std::string function;
  friend bool operator==(const ExecutionAffordance&, const ExecutionAffordance&) = default;
};

struct ToolDescriptor {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<std::string> title;
  std::optional<Json> output_schema;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

struct ToolResult {
  Json content;
  bool is_error = false;
  Json::object_t metadata;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

/// Reads a request from an already parsed value (object or positional array
/// form); the error is the reader's one-line message, e.g. "missing field `protocol`".
[[nodiscard]] std::expected<ServiceCallRequest, std::string> read_service_call_request(const Json& value);

/// {"data": ..., "kind": ...}.
[[nodiscard]] Json to_json(const ServiceValue& value);
/// {"key": ..., "value": {...}}.
[[nodiscard]] Json to_json(const ServiceArgument& argument);
/// {"content": ..., "isError": ..., "metadata": {...}}.
[[nodiscard]] Json to_json(const ToolResult& result);

}  // namespace vk::semantic_authority
