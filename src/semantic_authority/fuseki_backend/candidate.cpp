/*
 * Turns assembled catalogue operations into listed tools and picks the one operation a call names.
 * matches_request, through satisfies, checks a candidate's capability and constraints against a
 * request. resolve_request_among and resolve_tool_among scan every candidate, count the matches
 * and accept exactly one. They convert that one with to_resolved_operation, which demands an
 * execution affordance. list_candidates consumes its candidates, moving each into its tool
 * descriptor.
 */
#include "semantic_authority/fuseki_backend/candidate.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Whether one catalogue constraint satisfies one request constraint.
bool satisfies(const ResolvedConstraint& candidate, const ServiceConstraint& request) {
  // Constraints pair only on the identical predicate.
  if (candidate.predicate != request.predicate) return false;
  const Json& data = request.value.data;
  if (candidate.object_value) {
    // An object value compares with string request data; any other JSON compares as empty text.
    const std::string_view text = data.is_string() ? std::string_view(data.get_ref<const std::string&>()) : "";
    return text == *candidate.object_value;
  }
  if (candidate.literal_value) {
    const std::string& literal = candidate.literal_value->get_ref<const std::string&>();
    if (data.is_string()) return data.get_ref<const std::string&>() == literal;
    // Non-string data is compared by its to_json_text form, with leading and trailing double
    // quotes stripped, against the literal's text.
    const std::string written = to_json_text(data);
    std::string_view text = written;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text == literal;
  }
  // A constraint with neither value satisfies nothing.
  return false;
}

}  // namespace

ToolDescriptor OperationCandidate::tool_descriptor() && {
  Json schema = std::move(input_schema);
  // Example: a required input a and an optional parameter b give properties {a:{}, b:{}}, required
  // ["a"] and no extra keys; outputs never enter the generated schema.
  if (schema.is_object() && schema.empty()) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto* list : {&interface.inputs, &interface.parameters}) {
      for (const ServiceInterfaceArgument& argument : *list) {
        properties[argument.key] = Json::object();
        if (argument.required) required.push_back(argument.key);
      }
    }
    schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
  }
  return ToolDescriptor{std::move(tool_name), std::move(description), std::move(schema), std::move(title),
                        std::move(output_schema)};
}

bool OperationCandidate::matches_request(const ServiceCallRequest& request) const {
  const std::string& capability = request.selection.capability;
  if (std::ranges::find(capabilities, capability) == capabilities.end()) return false;
  const auto& wanted = request.selection.constraints;
  // A request without constraints matches on its capability alone.
  if (wanted.empty()) return true;
  // A candidate that declares no constraints cannot meet any wanted constraint.
  if (constraints.empty()) return false;
  return std::ranges::all_of(wanted, [this](const ServiceConstraint& request_constraint) {
    // Only values of kind "json" can be satisfied; any other kind fails the whole match.
    if (request_constraint.value.kind != "json") return false;
    return std::ranges::any_of(
        constraints, [&](const ResolvedConstraint& offered) { return satisfies(offered, request_constraint); });
  });
}

std::expected<ResolvedServiceOperation, AuthorityError> OperationCandidate::to_resolved_operation(
    std::string capability) const {
  if (!execution) {
    return std::unexpected(
        AuthorityError::backend_failure("service operation " + operation + " has no execution affordance"));
  }
  return ResolvedServiceOperation{operation, tool_name, std::move(capability), interface, *execution};
}

std::vector<ServiceOperationRecord> list_candidates(std::vector<OperationCandidate> candidates) {
  std::vector<ServiceOperationRecord> records;
  records.reserve(candidates.size());
  for (OperationCandidate& candidate : candidates) {
    // The IRI and capabilities are taken into locals before tool_descriptor consumes the
    // candidate.
    std::string iri = std::move(candidate.operation);
    std::vector<std::string> capabilities = candidate.capabilities;
    records.push_back(
        ServiceOperationRecord{std::move(iri), std::move(candidate).tool_descriptor(), std::move(capabilities)});
  }
  return records;
}

std::expected<ResolvedServiceOperation, AuthorityError> resolve_request_among(
    const std::vector<OperationCandidate>& candidates, const ServiceCallRequest& request) {
  const OperationCandidate* match = nullptr;
  std::size_t count = 0;
  for (const OperationCandidate& candidate : candidates) {
    if (!candidate.matches_request(request)) continue;
    // The first match is kept while counting goes on, so an ambiguity can report how many matched.
    if (count++ == 0) match = &candidate;
  }
  if (count == 0) {
    return std::unexpected(
        AuthorityError::tool_not_found("no service operation matches capability " + request.selection.capability));
  }
  // Two matches give "service request resolved ambiguously to 2 operations".
  if (count > 1) {
    return std::unexpected(AuthorityError::backend_failure("service request resolved ambiguously to " +
                                                           std::to_string(count) + " operations"));
  }
  // The operation is resolved under the capability the request asked for.
  return match->to_resolved_operation(request.selection.capability);
}

std::expected<ResolvedServiceOperation, AuthorityError> resolve_tool_among(
    const std::vector<OperationCandidate>& candidates, std::string_view tool_name) {
  const OperationCandidate* match = nullptr;
  std::size_t count = 0;
  for (const OperationCandidate& candidate : candidates) {
    if (candidate.tool_name != tool_name) continue;
    if (count++ == 0) match = &candidate;
  }
  const std::string name(tool_name);
  if (count == 0) return std::unexpected(AuthorityError::tool_not_found(name));
  if (count > 1) {
    return std::unexpected(AuthorityError::backend_failure("service tool name " + name + " resolved ambiguously to " +
                                                           std::to_string(count) + " operations"));
  }
  // A tool-name call carries no capability, so the candidate must have exactly one to resolve
  // under.
  if (match->capabilities.empty()) {
    return std::unexpected(AuthorityError::backend_failure("service tool " + name + " has no capability"));
  }
  if (match->capabilities.size() > 1) {
    return std::unexpected(AuthorityError::backend_failure("service tool " + name +
                                                           " has multiple capabilities and cannot be called as a "
                                                           "dynamic MCP tool without an explicit primary capability"));
  }
  // That single capability becomes the resolved operation's capability.
  return match->to_resolved_operation(match->capabilities.front());
}

}  // namespace vk::semantic_authority::fuseki_backend
