// Catalogue operations as assembled from the store's result rows, and the
// choice among them: as listed tools, by a call's capability and
// constraints, or by tool name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// One semantic constraint an operation declares.
struct ResolvedConstraint {
  std::string predicate;
  std::optional<std::string> object_value;
  std::optional<Json> literal_value;  ///< always a JSON string when present
  friend bool operator==(const ResolvedConstraint&, const ResolvedConstraint&) = default;
};

/// One catalogue operation assembled from its result rows.
struct OperationCandidate {
  std::string operation;  ///< the operation IRI
  std::string tool_name;
  std::optional<std::string> title;
  std::string description;
  Json input_schema = Json::object();
  std::optional<Json> output_schema;
  std::vector<std::string> capabilities;
  std::vector<ResolvedConstraint> constraints;
  ServiceInterface interface;
  std::optional<ExecutionAffordance> execution;

  /// The operation as a tool; an input schema of exactly {} is replaced by one
  /// generated from the inputs and parameters.
  [[nodiscard]] ToolDescriptor tool_descriptor() &&;

  /// True when the operation offers the request's capability and satisfies
  /// every request constraint.
  [[nodiscard]] bool matches_request(const ServiceCallRequest& request) const;

  /// The operation resolved under `capability`; BackendFailure when it has no
  /// execution affordance.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> to_resolved_operation(
      std::string capability) const;

  friend bool operator==(const OperationCandidate&, const OperationCandidate&) = default;
};

/// The operations as listed tools, in the given order.
[[nodiscard]] std::vector<ServiceOperationRecord> list_candidates(std::vector<OperationCandidate> candidates);

/// The one candidate matching `request`, resolved under its capability;
/// ToolNotFound when none matches, BackendFailure when several do.
[[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_request_among(
    const std::vector<OperationCandidate>& candidates, const ServiceCallRequest& request);

/// The one candidate named `tool_name`, resolved under its single capability;
/// ToolNotFound when none has the name, BackendFailure when several do or the
/// capability is missing or not unique.
[[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_tool_among(
    const std::vector<OperationCandidate>& candidates, std::string_view tool_name);

}  // namespace vk::semantic_authority::fuseki_backend
