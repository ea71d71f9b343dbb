/*
 * Builds the gateway tool's MCP descriptor, whose input schema is a JSON Schema assembled from
 * small node builders. closed_object shapes the root, the selection, each constraint, the value
 * and the argument. Each of these therefore requires all of its properties and rejects extra keys.
 * The value and argument shapes are defined once under $defs and reached by JSON pointer from the
 * constraints and both argument lists.
 */
#include "gateway/gateway_tool.hpp"

#include <initializer_list>
#include <string>

#include "semantic_authority/model.hpp"

namespace vk {
namespace {

Json type_node(const char* type) {
  Json node = Json::object();
  node["type"] = type;
  return node;
}

Json ref_node(const char* target) {
  Json node = Json::object();
  node["$ref"] = target;
  return node;
}

Json const_node(std::string_view value) {
  Json node = Json::object();
  node["const"] = std::string(value);
  return node;
}

// {"type": "object", "properties": ..., "required": [...], "additionalProperties": false}
Json closed_object(Json properties, std::initializer_list<const char*> required) {
  Json node = type_node("object");
  node["properties"] = std::move(properties);
  Json names = Json::array();
  // Names are listed in the order the caller gives them.
  for (const char* name : required) names.push_back(name);
  node["required"] = std::move(names);
  node["additionalProperties"] = false;
  return node;
}

Json value_definition() {
  Json properties = Json::object();
  properties["kind"] = const_node("json");
  // An empty schema places no limit on `data`, so any JSON value is accepted there, while `kind`
  // must be exactly "json".
  properties["data"] = Json::object();
  return closed_object(std::move(properties), {"kind", "data"});
}

Json argument_definition() {
  Json properties = Json::object();
  properties["key"] = type_node("string");
  // This pointer only resolves inside the finished root schema, where input_schema adds $defs.
  properties["value"] = ref_node("#/$defs/value");
  return closed_object(std::move(properties), {"key", "value"});
}

Json constraint_node() {
  Json properties = Json::object();
  properties["predicate"] = type_node("string");
  properties["value"] = ref_node("#/$defs/value");
  return closed_object(std::move(properties), {"predicate", "value"});
}

Json argument_list() {
  Json node = type_node("array");
  node["items"] = ref_node("#/$defs/argument");
  return node;
}

Json input_schema() {
  Json constraints = type_node("array");
  // Each constraint pairs a predicate string with a value in the shared value shape.
  constraints["items"] = constraint_node();
  Json selection_properties = Json::object();
  selection_properties["capability"] = type_node("string");
  selection_properties["constraints"] = std::move(constraints);

  Json properties = Json::object();
  // This const matches the protocol that validate_gateway_payload compares the request against.
  properties["protocol"] = const_node(semantic_authority::kServiceCallProtocol);
  properties["selection"] = closed_object(std::move(selection_properties), {"capability", "constraints"});
  properties["inputs"] = argument_list();
  properties["parameters"] = argument_list();
  // Only the type is fixed for context, so any keys are allowed inside it.
  properties["context"] = type_node("object");

  Json root = closed_object(std::move(properties), {"protocol", "selection", "inputs", "parameters", "context"});
  Json definitions = Json::object();
  definitions["value"] = value_definition();
  definitions["argument"] = argument_definition();
  // $defs is added after closed_object, so it sits beside properties on the root and is not listed
  // as required.
  root["$defs"] = std::move(definitions);
  return root;
}

}  // namespace

// The fields follow the same order mcp_tool_from_descriptor uses: name, description, input schema,
// title. The capabilities are left at their default.
McpTool gateway_tool_descriptor() {
  return McpTool{
      std::string(kGatewayToolName),
      "Call a Vellumark service operation by capability, semantic constraints, and arguments.",
      input_schema(),
      "Call Vellumark service",
  };
}

}  // namespace vk
