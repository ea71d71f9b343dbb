// Which catalogue query a call runs: the whole catalogue, or only the
// operations that can answer it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vk::semantic_authority::fuseki_backend {

/// The environment variable choosing the query a call runs.
inline constexpr std::string_view kCatalogueQueryVariable = "VELLUMARK_CATALOGUE_QUERY";

enum class CatalogueQueryMode {
  Full,      ///< every read queries the whole catalogue
  Targeted,  ///< a call queries only the operations carrying its tool name or capability
};

/// The mode VELLUMARK_CATALOGUE_QUERY chooses: Full when it is unset or empty,
/// Targeted when it is "targeted"; otherwise the refusal text.
[[nodiscard]] std::expected<CatalogueQueryMode, std::string> catalogue_query_mode_from_environment();

/// What a targeted query selects operations by.
enum class CatalogueSelector {
  ToolName,    ///< the text of a tool name
  Capability,  ///< the text of a capability, stored as an IRI or as a literal
};

/// `text` as a double-quoted SPARQL string literal denoting exactly `text`,
/// whether or not the store expands \u escapes before parsing.
[[nodiscard]] std::string sparql_string_literal(std::string_view text);

/// How a targeted query finds the stored tool name or capability.
enum class TargetedMatch {
  /// The stored term is the plain literal `value`, or the IRI `value` when
  /// `value` is one: a lookup the store answers from its indexes.
  ExactTerm,
  /// The stored term's text is `value`, whatever its kind, language or
  /// datatype: the store reads every stored name or capability to find it.
  Text,
};

/// Whether `text` is an absolute IRI of the plain form that every store
/// accepts in a query: a scheme, then only unreserved and reserved ASCII
/// characters and well-formed percent escapes, at most one '#', and a
/// well-formed authority after "//". Text it refuses is never written as an
/// IRI, so no client text can make the store refuse a query.
[[nodiscard]] bool is_plain_absolute_iri(std::string_view text);

/// The catalogue query with one sub-select that keeps the operations whose
/// tool name or capability, in any named graph, matches `value` as `match`
/// says. Every kept operation gets the same rows as in the whole-catalogue
/// query.
[[nodiscard]] std::string targeted_catalogue_query(CatalogueSelector selector, std::string_view value,
                                                   TargetedMatch match);

}  // namespace vk::semantic_authority::fuseki_backend
