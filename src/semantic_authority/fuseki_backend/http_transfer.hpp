// The catalogue query over HTTP: one form-encoded POST whose response body is
// folded as it arrives, within the operator's time and size bounds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// `text` encoded as an application/x-www-form-urlencoded value: spaces as "+",
/// bytes outside A-Z a-z 0-9 - . _ * as %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);

/// POSTs the catalogue query to `endpoint` and folds the response body as it
/// arrives, within `bounds`; BackendFailure on transport failure, HTTP status
/// 400 or above, a body that is not one JSON document, or as fold_sparql_results.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint, const CatalogueBounds& bounds = {});

/// As query_catalogue, POSTing `query` instead of the catalogue query.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint, const CatalogueBounds& bounds, std::string_view query);

}  // namespace vk::semantic_authority::fuseki_backend
