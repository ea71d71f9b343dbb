#include "semantic_authority/fuseki_backend/catalogue_query.hpp"

namespace vk::semantic_authority::fuseki_backend {

std::expected<CatalogueQueryMode, std::string> catalogue_query_mode_from_text(std::optional<std::string_view> text) {
  if (!text || text->empty()) return CatalogueQueryMode::Full;
  if (*text == "targeted") return CatalogueQueryMode::Targeted;
  return std::unexpected(std::string(kCatalogueQueryVariable) + " must be \"targeted\" or unset");
}

std::string sparql_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\\':
        out += "\\\\";
        // A store may expand \u and \U before it parses the query, and would
        // then read the escaped backslash's second half with a following u
        // as the start of a code point. Writing that u as a code point keeps
        // it a plain letter under either reading.
        if (at + 1 < text.size() && (text[at + 1] == 'u' || text[at + 1] == 'U')) {
          out += text[at + 1] == 'u' ? "\\u0075" : "\\u0055";
          ++at;
        }
        break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string targeted_catalogue_query(CatalogueSelector selector, std::string_view value, TargetedMatch match) {
  const std::string_view property =
      selector == CatalogueSelector::ToolName ? "vkservice:hasToolName" : "vkservice:hasOperationCapability";
  // The sub-select opens the graph pattern, so that engines bind ?operation
  // first and look up only the kept operations' rows; behind the pattern, or
  // ahead of the GRAPH block, some engines evaluate the whole pattern first.
  // Its own GRAPH clause looks in every named graph, whatever graph ?g the
  // rows come from.
  constexpr std::string_view kGraphOpen = "  GRAPH ?g {\n";
  static_assert(detail::kQueryPattern.starts_with(kGraphOpen));
  std::string query;
  query += kCatalogueQuery.substr(0, kCatalogueQuery.size() - detail::kQueryPattern.size());
  query += kGraphOpen;
  query += "    {\n      SELECT DISTINCT ?operation WHERE {\n        GRAPH ?selectedIn {\n";
  if (match == TargetedMatch::ExactTerm) {
    // The stored term is named outright, so the store starts from it and
    // walks back to its operation through its indexes: the plain literal, and
    // the IRI the store builds from the same literal. Built by the store, an
    // IRI its rules refuse is an unbound value rather than a refused query;
    // and a text the store resolves or normalises into another IRI (a
    // relative one, or one with dot segments) is dropped, as it does not name
    // a term whose text is the client's.
    const std::string literal = sparql_string_literal(value);
    query += "          {\n            VALUES ?selectedBy { ";
    query += literal;
    query += " }\n          } UNION {\n            BIND(IRI(";
    query += literal;
    query += ") AS ?selectedBy)\n            FILTER(isIRI(?selectedBy) && STR(?selectedBy) = ";
    query += literal;
    query += ")\n          }\n          ?selectedNode rdf:value ?selectedBy .\n          ?operation ";
    query += property;
    query += " ?selectedNode .\n";
  } else {
    query += "          ?operation ";
    query += property;
    query += "/rdf:value ?selectedBy .\n          FILTER(STR(?selectedBy) = ";
    query += sparql_string_literal(value);
    query += ")\n";
  }
  query += "        }\n      }\n    }\n";
  query += detail::kQueryPattern.substr(kGraphOpen.size());
  return query;
}

}  // namespace vk::semantic_authority::fuseki_backend
