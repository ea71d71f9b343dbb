// Folding the rows of a SPARQL JSON results document into operation
// candidates, from a document read whole or as it streams in.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// The start of the failure text for a result document that cannot be read.
inline constexpr std::string_view kNotSparqlJson = "Fuseki result was not SPARQL JSON: ";

/// One element of results.bindings: variable name to binding object.
using ResultRow = Json::object_t;

/// The text of member "value" of the row's binding for `variable`; absent when
/// there is no binding, it is not an object, or "value" is not a string.
[[nodiscard]] std::optional<std::string_view> binding(const ResultRow& row, std::string_view variable);

/// Folds a parsed SPARQL JSON results document into candidates, ascending by
/// operation IRI; BackendFailure when bindings are missing or a row has no operation.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> fold_sparql_results(const Json& document);

/// Reads a SPARQL JSON results document from `input`, folding each row as
/// soon as it is read; as fold_sparql_results over parse_json's result, with a
/// document that is not JSON reported before any row failure.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> read_sparql_results(JsonInput& input);

}  // namespace vk::semantic_authority::fuseki_backend
