/*
 * Reads the backend's settings from the operator's variable texts and carries out FusekiBackend's
 * calls by handing them to the HTTP catalogue query, the listing and resolution helpers, and the
 * Python executor. Each listing or resolution queries the store again with the settings' endpoint
 * and catalogue bounds over the shared connection pool; in Targeted mode candidates_for narrows
 * the query before resolving. Runs use the executor bounds stored at construction.
 */
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"

#include "common/runtime_variables.hpp"
#include "common/try.hpp"
#include "semantic_authority/fuseki_backend/executor.hpp"
#include "semantic_authority/fuseki_backend/http_transfer.hpp"

namespace vk::semantic_authority::fuseki_backend {

std::expected<BackendSettings, AuthorityError> backend_choices_from_texts(const BackendVariables& texts,
                                                                          const BackendDefaults& defaults) {
  BackendSettings settings;
  const auto mode = catalogue_query_mode_from_text(texts.catalogue_query);
  // The checks run mode, executor bounds, catalogue bounds in turn, and the first refusal is
  // returned without looking at the later variables.
  if (!mode) return std::unexpected(AuthorityError::backend_failure(mode.error()));
  settings.query_mode = *mode;
  settings.executor_bounds = VK_TRY(executor_bounds_from_texts(texts.executor_timeout, texts.executor_max_output,
                                                               defaults.executor_max_output_bytes));
  settings.catalogue_bounds = VK_TRY(catalogue_bounds_from_texts(texts.catalogue_timeout, texts.catalogue_max_bytes));
  return settings;
}

std::expected<FusekiBackend, AuthorityError> FusekiBackend::over_endpoint(std::optional<std::string_view> endpoint,
                                                                          BackendSettings choices) {
  // Any endpoint already set in `choices` is overwritten; a missing or blank endpoint fails before
  // any backend exists.
  choices.query_endpoint = VK_TRY(required_runtime_value(kFusekiQueryEndpointVariable, endpoint));
  return FusekiBackend(std::move(choices));
}

std::expected<std::vector<OperationCandidate>, AuthorityError> FusekiBackend::operations(
    const CancelWatch* cancel) const {
  // The backend's shared_ptr keeps the connection pool alive for the whole query, so passing the
  // raw pointer is enough.
  return query_catalogue(settings_.query_endpoint, settings_.catalogue_bounds, cancel, connections_.get());
}

std::expected<std::vector<ServiceOperationRecord>, AuthorityError> FusekiBackend::list_service_operations(
    const CancelWatch* cancel) const {
  return list_candidates(VK_TRY(operations(cancel)));
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service(
    const ServiceCallRequest& request, const CancelWatch* cancel) const {
  // Only the capability narrows the query; the request's constraints are checked by
  // resolve_request_among among what comes back.
  return resolve_request_among(
      VK_TRY(candidates_for(CatalogueSelector::Capability, request.selection.capability, cancel)), request);
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service_tool(
    std::string_view tool_name, const CancelWatch* cancel) const {
  return resolve_tool_among(VK_TRY(candidates_for(CatalogueSelector::ToolName, tool_name, cancel)), tool_name);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> FusekiBackend::candidates_for(
    CatalogueSelector selector, std::string_view value, const CancelWatch* cancel) const {
  // A text longer than any stored one could sensibly be reads the whole
  // catalogue: its answer is the same, and its query no larger.
  if (settings_.query_mode == CatalogueQueryMode::Full || value.size() > kTargetedTextMaxBytes)
    return operations(cancel);
  // The exact stored term first; only when no operation carries it, the
  // slower comparison of every stored text, which also finds language-tagged
  // and typed literals.
  auto exact = VK_TRY(query_catalogue(settings_.query_endpoint, settings_.catalogue_bounds,
                                      targeted_catalogue_query(selector, value, TargetedMatch::ExactTerm), cancel,
                                      connections_.get()));
  // A failure of the exact query is returned at once without trying the text match, and a value
  // matching nothing costs two exchanges.
  if (!exact.empty()) return exact;
  return query_catalogue(settings_.query_endpoint, settings_.catalogue_bounds,
                         targeted_catalogue_query(selector, value, TargetedMatch::Text), cancel, connections_.get());
}

std::expected<ToolResult, AuthorityError> FusekiBackend::invoke_resolved_service(
    const ResolvedServiceOperation& operation, const ServiceCallRequest& request, const CancelWatch* cancel) const {
  // The qualification is needed: an unqualified call inside the member would find this member
  // itself rather than the namespace function.
  return fuseki_backend::invoke_resolved_service(operation, request, settings_.executor_bounds, cancel);
}

}  // namespace vk::semantic_authority::fuseki_backend

namespace vk::semantic_authority {

std::expected<BackendSemanticAuthority<fuseki_backend::FusekiBackend>, AuthorityError> semantic_authority_over(
    std::optional<std::string_view> endpoint, fuseki_backend::BackendSettings choices) {
  // A failure building the backend is passed on unchanged, and no authority is created.
  return BackendSemanticAuthority<fuseki_backend::FusekiBackend>(
      VK_TRY(fuseki_backend::FusekiBackend::over_endpoint(endpoint, std::move(choices))));
}

}  // namespace vk::semantic_authority
