// The SPARQL query that reads the whole catalogue, assembled at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "semantic_authority/fuseki_backend/vocabulary.hpp"

namespace vk::semantic_authority::fuseki_backend {

namespace detail {

/// Joins constant texts at compile time into one static buffer.
template <const std::string_view&... Parts>
struct JoinedText {
  // The array length is the sum of the part lengths. The trailing `+ 0` lets an empty pack give a
  // zero-length array. No terminating NUL is added, so parts "ab" and "cde" give exactly 5
  // characters.
  static constexpr std::array<char, (Parts.size() + ... + 0)> storage = [] {
    // The array is value-initialised so that every element has a value during constant evaluation,
    // even before the copy loop writes it.
    std::array<char, (Parts.size() + ... + 0)> out{};
    std::size_t at = 0;
    // Parts are copied in template-argument order, so the query reads in the order JoinedText is
    // instantiated with. `at` ends at exactly the array length because that length is the sum of
    // the same part sizes.
    for (std::string_view part : {Parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  // The view refers to static storage and so never dangles. It is not NUL-terminated, so it must
  // not be handed on as a C string.
  static constexpr std::string_view value{storage.data(), storage.size()};
};

// The leading newline is the empty line the query starts with. The text ends inside an IRI that
// kServiceNamespace completes and kQuerySelect closes with '>'. These pieces are namespace-scope
// constants because JoinedText takes them as reference template arguments, which need static
// storage.
inline constexpr std::string_view kQueryHead = "\nPREFIX vkservice: <";
// The selected variables do not include ?g, ?interface or ?executionAffordance. Those are bound by
// the pattern only to join its triples.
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

}  // namespace vk::semantic_authority::fuseki_backend
