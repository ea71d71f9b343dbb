// The catalogue query: the text that reads the whole catalogue, assembled at
// compile time, and which query a call runs: the whole catalogue, or only the
// operations that can answer it.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "semantic_authority/fuseki_backend/vocabulary.hpp"

namespace vk::semantic_authority::fuseki_backend {

namespace detail {

/// Joins constant texts at compile time into one static buffer.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr std::array<char, (Parts.size() + ... + 0)> storage = [] {
    std::array<char, (Parts.size() + ... + 0)> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

inline constexpr std::string_view kQueryHead = "\nPREFIX vkservice: <";
inline constexpr std::string_view kQuerySelect =
    ">\n"
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "SELECT ?operation ?toolName ?title ?description ?inputSchema ?outputSchema ?capability ?constraint "
    "?predicate ?objectValue ?literalValue ?interfaceArg ?argumentRole ?argumentKey ?valueKind ?requiredFlag "
    "?executorProtocol ?executorModule ?executorFunction WHERE {\n";
// The pattern every operation's rows come from, and the row order.
inline constexpr std::string_view kQueryPattern =
    "  GRAPH ?g {\n"
    "    ?operation a vkservice:ServiceOperation ;\n"
    "      vkservice:hasToolName/rdf:value ?toolName ;\n"
    "      vkservice:hasToolDescription/rdf:value ?description ;\n"
    "      vkservice:hasOperationCapability/rdf:value ?capability ;\n"
    "      vkservice:hasServiceInterface ?interface ;\n"
    "      vkservice:hasExecutionAffordance ?executionAffordance .\n"
    "    ?executionAffordance vkservice:hasExecutorProtocol/rdf:value ?executorProtocol ;\n"
    "      vkservice:hasExecutorModule/rdf:value ?executorModule ;\n"
    "      vkservice:hasExecutorFunction/rdf:value ?executorFunction .\n"
    "    OPTIONAL { ?operation vkservice:hasToolTitle/rdf:value ?title . }\n"
    "    OPTIONAL { ?operation vkservice:hasInputSchema/rdf:value ?inputSchema . }\n"
    "    OPTIONAL { ?operation vkservice:hasOutputSchema/rdf:value ?outputSchema . }\n"
    "    OPTIONAL {\n"
    "      ?operation vkservice:hasOperationConstraint ?constraint .\n"
    "      ?constraint vkservice:hasConstraintPredicate/rdf:value ?predicate .\n"
    "      OPTIONAL { ?constraint vkservice:hasConstraintObjectValue/rdf:value ?objectValue . }\n"
    "      OPTIONAL { ?constraint vkservice:hasConstraintLiteralValue/rdf:value ?literalValue . }\n"
    "    }\n"
    "    {\n"
    "      ?interface vkservice:hasServiceInput ?interfaceArg .\n"
    "      BIND(\"input\" AS ?argumentRole)\n"
    "    } UNION {\n"
    "      ?interface vkservice:hasServiceParameter ?interfaceArg .\n"
    "      BIND(\"parameter\" AS ?argumentRole)\n"
    "    } UNION {\n"
    "      ?interface vkservice:hasServiceOutput ?interfaceArg .\n"
    "      BIND(\"output\" AS ?argumentRole)\n"
    "    }\n"
    "    ?interfaceArg vkservice:hasArgumentKey/rdf:value ?argumentKey ;\n"
    "      vkservice:hasValueKind/rdf:value ?valueKind .\n"
    "    OPTIONAL { ?interfaceArg vkservice:hasRequiredFlag/rdf:value ?requiredFlag . }\n"
    "  }\n"
    "}\n"
    "ORDER BY ?operation ?constraint\n";

}  // namespace detail

/// The SPARQL query sent on every catalogue read (it begins with an empty line).
inline constexpr std::string_view kCatalogueQuery =
    detail::JoinedText<detail::kQueryHead, kServiceNamespace, detail::kQuerySelect, detail::kQueryPattern>::value;

/// The environment variable choosing the query a call runs.
inline constexpr std::string_view kCatalogueQueryVariable = "VELLUMARK_CATALOGUE_QUERY";

enum class CatalogueQueryMode {
  Full,      ///< every read queries the whole catalogue
  Targeted,  ///< a call queries only the operations carrying its tool name or capability
};

/// The mode `text` (VELLUMARK_CATALOGUE_QUERY's text, nothing when unset)
/// chooses: Full when it is unset or empty, Targeted when it is "targeted";
/// otherwise the refusal text.
[[nodiscard]] std::expected<CatalogueQueryMode, std::string> catalogue_query_mode_from_text(
    std::optional<std::string_view> text);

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
  /// The stored term is the plain literal `value`, or the IRI whose text is
  /// exactly `value`: a lookup the store answers from its indexes.
  ExactTerm,
  /// The stored term's text is `value`, whatever its kind, language or
  /// datatype: the store reads every stored name or capability to find it.
  Text,
};

/// The longest tool name or capability, in bytes, a call looks up by itself
/// in Targeted mode; a call with a longer text reads the whole catalogue, as
/// in Full mode (no stored text is that long), so that a client's text never
/// makes the store parse and compare a query of unbounded size.
inline constexpr std::size_t kTargetedTextMaxBytes = 4 * 1024;

/// The longest text targeted_catalogue_query returns for a value of at most
/// kTargetedTextMaxBytes bytes, whatever the value holds.
inline constexpr std::size_t kTargetedQueryMaxBytes = 64 * 1024;

/// The catalogue query with one sub-select that keeps the operations whose
/// tool name or capability, in any named graph, matches `value` as `match`
/// says. Every kept operation gets the same rows as in the whole-catalogue
/// query. `value` enters the query only as string literals, so whatever it
/// holds, the store parses the query and reads it as a lookup of that text.
[[nodiscard]] std::string targeted_catalogue_query(CatalogueSelector selector, std::string_view value,
                                                   TargetedMatch match);

}  // namespace vk::semantic_authority::fuseki_backend
