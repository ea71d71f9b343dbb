// The catalogue backend over a SPARQL query endpoint: the catalogue query,
// folding its result rows into operation candidates, and listing and
// resolving operations from those candidates.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "semantic_authority/authority.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/vocabulary.hpp"
#include "semantic_authority/model.hpp"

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

/// The environment variable holding the SPARQL query endpoint URL.
inline constexpr std::string_view kQueryEndpointVariable = "VELLUMARK_FUSEKI_QUERY_ENDPOINT";

/// One semantic constraint an operation declares.
struct ResolvedConstraint {
  std::string predicate;
  std::optional<std::string> object_value;
  std::optional<Json> literal_value;  ///< always a JSON string when present
  friend bool operator==(const ResolvedConstraint&, const ResolvedConstraint&) = default;
};

/// One catalogue operation assembled from its result rows.
struct OperationCandidate {
  std::string operation;  ///< the operation IRI
  std::string tool_name;
  std::optional<std::string> title;
  std::string description;
  Json input_schema = Json::object();
  std::optional<Json> output_schema;
  std::vector<std::string> capabilities;
  std::vector<ResolvedConstraint> constraints;
  ServiceInterface interface;
  std::optional<ExecutionAffordance> execution;

  /// The operation as a tool; an input schema of exactly {} is replaced by one
  /// generated from the inputs and parameters.
  [[nodiscard]] ToolDescriptor tool_descriptor() &&;

  /// True when the operation offers the request's capability and satisfies
  /// every request constraint.
  [[nodiscard]] bool matches_request(const ServiceCallRequest& request) const;

  /// The operation resolved under `capability`; BackendFailure when it has no
  /// execution affordance.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> to_resolved_operation(
      std::string capability) const;

  friend bool operator==(const OperationCandidate&, const OperationCandidate&) = default;
};

/// One element of results.bindings: variable name to binding object.
using ResultRow = Json::object_t;

/// The text of member "value" of the row's binding for `variable`; absent when
/// there is no binding, it is not an object, or "value" is not a string.
[[nodiscard]] std::optional<std::string_view> binding(const ResultRow& row, std::string_view variable);

/// Folds a parsed SPARQL JSON results document into candidates, ascending by
/// operation IRI; BackendFailure when bindings are missing or a row has no operation.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> fold_sparql_results(
    const Json& document);

/// Reads a SPARQL JSON results document from `input`, folding each row as
/// soon as it is read; as fold_sparql_results over parse_json's result, with a
/// document that is not JSON reported before any row failure.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> read_sparql_results(
    JsonInput& input);

/// `text` encoded as an application/x-www-form-urlencoded value: spaces as "+",
/// bytes outside A-Z a-z 0-9 - . _ * as %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);

/// The operations as listed tools, in the given order.
[[nodiscard]] std::vector<ServiceOperationRecord> list_candidates(std::vector<OperationCandidate> candidates);

/// The one candidate matching `request`, resolved under its capability;
/// ToolNotFound when none matches, BackendFailure when several do.
[[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_request_among(
    const std::vector<OperationCandidate>& candidates, const ServiceCallRequest& request);

/// The one candidate named `tool_name`, resolved under its single capability;
/// ToolNotFound when none has the name, BackendFailure when several do or the
/// capability is missing or not unique.
[[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_tool_among(
    const std::vector<OperationCandidate>& candidates, std::string_view tool_name);

/// POSTs the catalogue query to `endpoint` and folds the response body as it
/// arrives; BackendFailure on transport failure, HTTP status 400 or above, a
/// body that is not one JSON document, or as fold_sparql_results.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint);

/// As query_catalogue, POSTing `query` instead of the catalogue query.
[[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(
    const std::string& endpoint, std::string_view query);

/// The catalogue backend: reads the catalogue afresh on every call.
class FusekiBackend {
 public:
  /// A backend over `query_endpoint`, taken as is; in Targeted mode a
  /// resolution queries only the operations carrying its tool name or
  /// capability, and resolves among them as among the whole catalogue.
  explicit FusekiBackend(std::string query_endpoint, CatalogueQueryMode mode = CatalogueQueryMode::Full)
      : query_endpoint_(std::move(query_endpoint)), mode_(mode) {}

  /// A backend over VELLUMARK_FUSEKI_QUERY_ENDPOINT (kept untrimmed), in the
  /// mode VELLUMARK_CATALOGUE_QUERY chooses; BackendFailure when the endpoint
  /// is unset, not Unicode or blank, or the mode is not one of the two.
  [[nodiscard]] static std::expected<FusekiBackend, AuthorityError> from_environment();

  /// The endpoint URL the backend queries.
  [[nodiscard]] const std::string& query_endpoint() const noexcept { return query_endpoint_; }

  /// Which query a resolution runs.
  [[nodiscard]] CatalogueQueryMode query_mode() const noexcept { return mode_; }

  /// Every catalogue operation, ascending by operation IRI (one HTTP exchange).
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> operations() const;

  /// Every operation as a listed tool, ascending by operation IRI.
  [[nodiscard]] std::expected<std::vector<ServiceOperationRecord>, AuthorityError> list_service_operations() const;

  /// The one operation matching the request's capability and constraints.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service(
      const ServiceCallRequest& request) const;

  /// The one operation with tool name `tool_name`, under its single capability.
  [[nodiscard]] std::expected<ResolvedServiceOperation, AuthorityError> resolve_service_tool(
      std::string_view tool_name) const;

  /// Runs `operation` with the request's arguments in a Python child.
  [[nodiscard]] std::expected<ToolResult, AuthorityError> invoke_resolved_service(
      const ResolvedServiceOperation& operation, const ServiceCallRequest& request) const;

 private:
  std::string query_endpoint_;
  CatalogueQueryMode mode_;

  // The candidates a resolution chooses among: every operation, or in
  // Targeted mode those the selector keeps.
  [[nodiscard]] std::expected<std::vector<OperationCandidate>, AuthorityError> candidates_for(
      CatalogueSelector selector, std::string_view value) const;
};

static_assert(SemanticBackend<FusekiBackend>);

}  // namespace vk::semantic_authority::fuseki_backend

namespace vk::semantic_authority {

/// The semantic authority over the catalogue backend built from the
/// environment; the backend's construction error unchanged.
[[nodiscard]] std::expected<BackendSemanticAuthority<fuseki_backend::FusekiBackend>, AuthorityError>
semantic_authority_from_environment();

}  // namespace vk::semantic_authority
