// The catalogue backend over a SPARQL query endpoint: lists and resolves
// operations from the catalogue, read afresh on every call, and runs them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_authority/authority.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// The catalogue backend: reads the catalogue afresh on every call.
class FusekiBackend {
 public:
  /// A backend over `query_endpoint`, taken as is; in Targeted mode a
  /// resolution queries only the operations carrying its tool name or
  /// capability, and resolves among them as among the whole catalogue.
  explicit FusekiBackend(std::string query_endpoint, CatalogueQueryMode mode = CatalogueQueryMode::Full)
      : query_endpoint_(std::move(query_endpoint)), mode_(mode) {}

  /// A backend over VELLUMARK_FUSEKI_QUERY_ENDPOINT (kept untrimmed), in the
  /// mode VELLUMARK_CATALOGUE_QUERY chooses; BackendFailure when the endpoint
  /// is unset, not Unicode or blank, or the mode is not one of the two.
  [[nodiscard]] static std::expected<FusekiBackend, AuthorityError> from_environment();

  /// The endpoint URL the backend queries.
  [[nodiscard]] const std::string& query_endpoint() const noexcept { return query_endpoint_; }

  /// Which query a resolution runs.
  [[nodiscard]] CatalogueQueryMode query_mode() const noexcept { return mode_; }

  /// Every catalogue operation, ascending by operation IRI (one HTTP exchange).
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> operations() const;

  /// Every operation as a listed tool, ascending by operation IRI.
  [[nodiscard]] std::expected<std::vector<ServiceOperationRecord>, AuthorityError> list_service_operations() const;

  /// The one operation matching the request's capability and constraints.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service(
      const ServiceCallRequest& request) const;

  /// The one operation with tool name `tool_name`, under its single capability.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service_tool(
      std::string_view tool_name) const;

  /// Runs `operation` with the request's arguments in a Python child.
  [[nodiscard]] std::expected<ToolResult, AuthorityError> invoke_resolved_service(
      const ResolvedServiceOperation& operation, const ServiceCallRequest& request) const;

 private:
  std::string query_endpoint_;
  CatalogueQueryMode mode_;

  // The candidates a resolution chooses among: every operation, or in
  // Targeted mode those the selector keeps.
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> candidates_for(
      CatalogueSelector selector, std::string_view value) const;
};

static_assert(SemanticBackend<FusekiBackend>);

}  // namespace vk::semantic_authority::fuseki_backend

namespace vk::semantic_authority {

/// The semantic authority over the catalogue backend built from the
/// environment; the backend's construction error unchanged.
[[nodiscard]] std::expected<BackendSemanticAuthority<fuseki_backend::FusekiBackend>, AuthorityError>
semantic_authority_from_environment();

}  // namespace vk::semantic_authority
