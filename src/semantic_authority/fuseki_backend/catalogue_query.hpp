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

/// The catalogue query with one sub-select that keeps the operations whose
/// tool name or capability text, in any named graph, equals `value`. Every
/// kept operation gets the same rows as in the whole-catalogue query.
[[nodiscard]] std::string targeted_catalogue_query(CatalogueSelector selector, std::string_view value);

}  // namespace vk::semantic_authority::fuseki_backend
