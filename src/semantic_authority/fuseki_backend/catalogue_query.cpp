#include "semantic_authority/fuseki_backend/catalogue_query.hpp"

#include <cstdlib>

namespace vk::semantic_authority::fuseki_backend {

std::expected<CatalogueQueryMode, std::string> catalogue_query_mode_from_environment() {
  const char* value = std::getenv(std::string(kCatalogueQueryVariable).c_str());
  if (value == nullptr || *value == '\0') return CatalogueQueryMode::Full;
  if (std::string_view(value) == "targeted") return CatalogueQueryMode::Targeted;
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

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's unreserved and sub-delims characters.
bool is_unreserved_or_sub_delim(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The characters a path, query or fragment may hold besides percent escapes.
bool is_path_char(char c) {
  return is_unreserved_or_sub_delim(c) || std::string_view(":@/?").find(c) != std::string_view::npos;
}

// Whether `text` is made of the characters `allowed` accepts and of percent
// escapes with two hex digits.
template <typename Allowed>
bool is_escaped_run(std::string_view text, Allowed allowed) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%') {
      if (at + 2 >= text.size() || !is_hex_digit(text[at + 1]) || !is_hex_digit(text[at + 2])) return false;
      at += 2;
    } else if (!allowed(text[at])) {
      return false;
    }
  }
  return true;
}

// [userinfo "@"] host [":" port], with a registered-name host.
bool is_plain_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    if (!is_escaped_run(userinfo, [](char c) { return is_unreserved_or_sub_delim(c) || c == ':'; })) return false;
    authority.remove_prefix(at + 1);
  }
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    for (const char c : authority.substr(colon + 1)) {
      if (!is_ascii_digit(c)) return false;
    }
    authority = authority.substr(0, colon);
  }
  return !authority.empty() && is_escaped_run(authority, is_unreserved_or_sub_delim);
}

}  // namespace

bool is_plain_absolute_iri(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text.front())) return false;
  for (const char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const auto fragment = rest.substr(hash + 1);
    if (!is_escaped_run(fragment, is_path_char)) return false;
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    if (!is_plain_authority(rest.substr(0, end))) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return is_escaped_run(rest, is_path_char);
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
    // walks back to its operation through its indexes.
    query += "          VALUES ?selectedBy { ";
    query += sparql_string_literal(value);
    if (is_plain_absolute_iri(value)) {
      query += " <";
      query += value;
      query += ">";
    }
    query += " }\n          ?selectedNode rdf:value ?selectedBy .\n          ?operation ";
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
