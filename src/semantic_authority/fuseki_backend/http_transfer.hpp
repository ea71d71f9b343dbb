// The catalogue query over HTTP: one form-encoded POST whose response body is
// folded as it arrives, within the operator's time and size bounds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"

namespace vk::os {
class HttpConnections;
}  // namespace vk::os

namespace vk::semantic_authority::fuseki_backend {

/// The detail of the BackendFailure a query abandoned by its request's
/// cancellation ends with.
inline constexpr std::string_view kQueryCancelled = "catalogue query abandoned: the request was cancelled";

/// POSTs the catalogue query to `endpoint` and folds the response body as it
/// arrives, within `bounds`, until `cancel` (may be null) says the request is
/// cancelled; BackendFailure on transport failure, HTTP status 400 or above, a
/// body that is not one JSON document, or as fold_sparql_results, and
/// BackendFailure kQueryCancelled when the request was cancelled meanwhile.
/// The exchange takes its connection from `connections` when given, and
/// gives it back when it ended cleanly.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint, const CatalogueBounds& bounds = {}, const CancelWatch* cancel = nullptr,
    os::HttpConnections* connections = nullptr);

/// As query_catalogue, POSTing `query` instead of the catalogue query.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint, const CatalogueBounds& bounds, std::string_view query,
    const CancelWatch* cancel = nullptr, os::HttpConnections* connections = nullptr);

}  // namespace vk::semantic_authority::fuseki_backend
