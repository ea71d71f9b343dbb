// The catalogue backend over a SPARQL query endpoint: lists and resolves
// operations from the catalogue, read afresh on every call, and runs them.
// Every call takes the cancellation of the request it serves (may be null):
// a store query or a run in flight is abandoned once it says so.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/http_client.hpp"
#include "semantic_authority/authority.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/fuseki_backend/executor.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// What the operator chose for the backend, read once when serving starts and
/// handed down: nothing on the request path reads it again.
struct BackendSettings {
  std::string query_endpoint;  ///< the SPARQL query endpoint, taken as is
  /// In Targeted mode a resolution queries only the operations carrying its
  /// tool name or capability, and resolves among them as among the whole catalogue.
  CatalogueQueryMode query_mode = CatalogueQueryMode::Full;
  CatalogueBounds catalogue_bounds = {};
  ExecutorBounds executor_bounds = {};
};

/// What the transport the server serves over chooses where the operator has
/// not: the default leaves everything as the variables alone say.
struct BackendDefaults {
  /// The executor output bound when VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES is
  /// unset; with one, "0" lifts the bound. Nothing: unset is unbounded and
  /// "0" is refused.
  std::optional<std::uint64_t> executor_max_output_bytes;
};

/// The texts of the operator's backend variables, as start-up read them;
/// nothing where a variable is unset.
struct BackendVariables {
  std::optional<std::string> catalogue_query;      ///< VELLUMARK_CATALOGUE_QUERY
  std::optional<std::string> executor_timeout;     ///< VELLUMARK_EXECUTOR_TIMEOUT_SECONDS
  std::optional<std::string> executor_max_output;  ///< VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES
  std::optional<std::string> catalogue_timeout;    ///< VELLUMARK_CATALOGUE_TIMEOUT_SECONDS
  std::optional<std::string> catalogue_max_bytes;  ///< VELLUMARK_CATALOGUE_MAX_BYTES
};

/// The operator's choices from the variables' `texts`: the query mode, then
/// the executor's and the catalogue's bounds, with `defaults` where the
/// transport has them; BackendFailure with the first refusal. The endpoint is
/// left empty.
[[nodiscard]] std::expected<BackendSettings, AuthorityError> backend_choices_from_texts(
    const BackendVariables& texts, const BackendDefaults& defaults = {});

/// The catalogue backend: reads the catalogue afresh on every call, over
/// connections to the store kept open from one query to the next (shared by
/// its copies and by the requests served at once).
class FusekiBackend {
 public:
  /// A backend as `settings` say.
  explicit FusekiBackend(BackendSettings settings) : settings_(std::move(settings)) {}

  /// A backend over `query_endpoint` in `mode`, unbounded.
  explicit FusekiBackend(std::string query_endpoint, CatalogueQueryMode mode = CatalogueQueryMode::Full)
      : settings_{.query_endpoint = std::move(query_endpoint),
                  .query_mode = mode,
                  .catalogue_bounds = {},
                  .executor_bounds = {}} {}

  /// A backend with `choices` over `endpoint`, the text handed over as
  /// VELLUMARK_FUSEKI_QUERY_ENDPOINT (kept untrimmed); BackendFailure when it
  /// is missing, not Unicode or blank.
  [[nodiscard]] static std::expected<FusekiBackend, AuthorityError> over_endpoint(
      std::optional<std::string_view> endpoint, BackendSettings choices = {});

  /// The endpoint URL the backend queries.
  [[nodiscard]] const std::string& query_endpoint() const noexcept { return settings_.query_endpoint; }

  /// Which query a resolution runs.
  [[nodiscard]] CatalogueQueryMode query_mode() const noexcept { return settings_.query_mode; }

  /// Every catalogue operation, ascending by operation IRI (one HTTP exchange).
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> operations(
      const CancelWatch* cancel = nullptr) const;

  /// Every operation as a listed tool, ascending by operation IRI.
  [[nodiscard]] std::expected<std::vector<ServiceOperationRecord>, AuthorityError> list_service_operations(
      const CancelWatch* cancel = nullptr) const;

  /// The one operation matching the request's capability and constraints.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service(
      const ServiceCallRequest& request, const CancelWatch* cancel = nullptr) const;

  /// The one operation with tool name `tool_name`, under its single capability.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service_tool(
      std::string_view tool_name, const CancelWatch* cancel = nullptr) const;

  /// Runs `operation` with the request's arguments in a Python child, until
  /// `cancel` (may be null) says the request is cancelled.
  [[nodiscard]] std::expected<ToolResult, AuthorityError> invoke_resolved_service(
      const ResolvedServiceOperation& operation, const ServiceCallRequest& request, const CancelWatch* cancel) const;

 private:
  BackendSettings settings_;
  std::shared_ptr<os::HttpConnections> connections_ = std::make_shared<os::HttpConnections>();

  // The candidates a resolution chooses among: every operation, or in
  // Targeted mode those the selector keeps.
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> candidates_for(
      CatalogueSelector selector, std::string_view value, const CancelWatch* cancel) const;
};

static_assert(SemanticBackend<FusekiBackend>);

}  // namespace vk::semantic_authority::fuseki_backend

namespace vk::semantic_authority {

/// The semantic authority over the catalogue backend at `endpoint` with
/// `choices`; the backend's construction error unchanged.
[[nodiscard]] std::expected<BackendSemanticAuthority<fuseki_backend::FusekiBackend>, AuthorityError>
semantic_authority_over(std::optional<std::string_view> endpoint, fuseki_backend::BackendSettings choices = {});

}  // namespace vk::semantic_authority
