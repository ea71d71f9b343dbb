/*
 * Turns the rows of a SPARQL JSON results document into one operation candidate per distinct
 * "operation" binding, each row adding at most one capability, constraint, interface argument and
 * execution affordance to its candidate. CandidateFold does the grouping for both entry points:
 * fold_sparql_results walks an already parsed results.bindings array, while read_sparql_results
 * hands a FoldingSink to the streaming reader, which begins the array and then passes each row as
 * it is read. Repeated values are dropped by comparison, and candidates come out ordered by
 * operation IRI because they are kept in a std::map.
 */
#include "semantic_authority/fuseki_backend/fold.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <utility>

#include "common/try.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Parses a schema text; a text that is not one JSON document becomes {}.
Json schema_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json::object();
}

// Only the first row seen for an operation reaches here, so its descriptive fields come from that
// row and later rows never overwrite them; a missing toolName or description becomes an empty
// string, while a missing title or schema stays unset.
OperationCandidate new_candidate(std::string operation, const ResultRow& row) {
  OperationCandidate candidate;
  candidate.operation = std::move(operation);
  candidate.tool_name = std::string(binding(row, "toolName").value_or(""));
  if (auto title = binding(row, "title")) candidate.title = std::string(*title);
  candidate.description = std::string(binding(row, "description").value_or(""));
  if (auto schema = binding(row, "inputSchema")) candidate.input_schema = schema_from_text(*schema);
  if (auto schema = binding(row, "outputSchema")) candidate.output_schema = schema_from_text(*schema);
  return candidate;
}

void add_capability(OperationCandidate& candidate, const ResultRow& row) {
  auto capability = binding(row, "capability");
  if (!capability) return;
  // Capabilities keep first-seen order; two rows both binding capability "x" add it once.
  if (std::ranges::find(candidate.capabilities, *capability) != candidate.capabilities.end()) return;
  candidate.capabilities.emplace_back(*capability);
}

void add_constraint(OperationCandidate& candidate, const ResultRow& row) {
  auto predicate = binding(row, "predicate");
  if (!predicate) return;
  const auto object_value = binding(row, "objectValue");
  const auto literal_value = binding(row, "literalValue");
  // Literal values held here are always JSON strings, so comparing their texts
  // compares them as JSON values.
  const bool seen = std::ranges::any_of(candidate.constraints, [&](const ResolvedConstraint& known) {
    return known.predicate == *predicate && known.object_value == object_value &&
           known.literal_value.has_value() == literal_value.has_value() &&
           (!literal_value || known.literal_value->get_ref<const std::string&>() == *literal_value);
  });
  if (seen) return;
  // A row with a predicate but neither an object nor a literal value still yields a constraint,
  // with both left unset.
  ResolvedConstraint constraint{std::string(*predicate), std::nullopt, std::nullopt};
  if (object_value) constraint.object_value = std::string(*object_value);
  if (literal_value) constraint.literal_value = Json(std::string(*literal_value));
  candidate.constraints.push_back(std::move(constraint));
}

void add_argument(OperationCandidate& candidate, const ResultRow& row) {
  auto role_name = binding(row, "argumentRole");
  auto key = binding(row, "argumentKey");
  auto value_kind = binding(row, "valueKind");
  // A row lacking any of the three bindings, or naming a role other than input, parameter or
  // output, adds no argument.
  if (!role_name || !key || !value_kind) return;

  ArgumentRole role;
  std::vector<ServiceInterfaceArgument>* list;
  if (*role_name == "input") {
    role = ArgumentRole::Input;
    list = &candidate.interface.inputs;
  } else if (*role_name == "parameter") {
    role = ArgumentRole::Parameter;
    list = &candidate.interface.parameters;
  } else if (*role_name == "output") {
    role = ArgumentRole::Output;
    list = &candidate.interface.outputs;
  } else {
    return;
  }
  // The first row for a key within a role wins: a later row with that key but another value kind
  // or required flag is ignored, though the same key may still appear under a different role.
  if (std::ranges::find(*list, *key, &ServiceInterfaceArgument::key) != list->end()) return;

  const auto flag = binding(row, "requiredFlag");
  // Only the exact texts "true" and "1" mark an argument required; "TRUE", "yes" or no flag at all
  // leave it optional.
  const bool required = flag && (*flag == "true" || *flag == "1");
  list->push_back(ServiceInterfaceArgument{std::string(*key), std::string(*value_kind), required, role});
}

void set_execution(OperationCandidate& candidate, const ResultRow& row) {
  auto protocol = binding(row, "executorProtocol");
  auto module = binding(row, "executorModule");
  auto function = binding(row, "executorFunction");
  // All three bindings are needed; unlike the other fields, every complete row replaces the
  // affordance, so the last complete row for the operation decides it.
  if (!protocol || !module || !function) return;
  candidate.execution = ExecutionAffordance{std::string(*protocol), std::string(*module), std::string(*function)};
}

// The candidates under assembly from the elements of results.bindings, fed
// one at a time whether the document was read whole or streamed.
class CandidateFold {
 public:
  // Folds one element; elements that are not objects are skipped.
  std::expected<void, AuthorityError> add(const Json& element) {
    if (!element.is_object()) return {};
    const ResultRow& row = element.get_ref<const Json::object_t&>();
    const auto operation = binding(row, "operation");
    // Unlike the other bindings, whose absence only skips that part of the row, a missing
    // operation fails the whole fold.
    if (!operation) return std::unexpected(AuthorityError::backend_failure("Fuseki row is missing binding operation"));
    // current_ caches the previous row's candidate so consecutive rows of one operation skip the
    // map lookup; rows of an operation that return after others are still merged through find. The
    // pointer stays valid because std::map never moves its elements on insertion.
    if (current_ == nullptr || current_->operation != *operation) {
      auto entry = candidates_.find(*operation);
      if (entry == candidates_.end()) {
        std::string key(*operation);
        entry = candidates_.emplace(key, new_candidate(key, row)).first;
      }
      current_ = &entry->second;
    }
    add_capability(*current_, row);
    add_constraint(*current_, row);
    add_argument(*current_, row);
    set_execution(*current_, row);
    return {};
  }

  // The candidates ascending by operation IRI.
  std::vector<OperationCandidate> take() && {
    std::vector<OperationCandidate> ordered;
    ordered.reserve(candidates_.size());
    // Moving each candidate out leaves the map's entries hollow, which is why take may only be
    // called on an rvalue fold.
    for (auto& [iri, candidate] : candidates_) ordered.push_back(std::move(candidate));
    return ordered;
  }

 private:
  std::map<std::string, OperationCandidate, std::less<>> candidates_;
  OperationCandidate* current_ = nullptr;  // rows arrive grouped by operation
};

// Folds the rows of results.bindings as the reader hands them over. The
// first failing row stops the folding; the reading goes on, since a document
// that is not JSON fails before any row does.
class FoldingSink final : public JsonElementSink {
 public:
  void array_begins() override {
    // A fresh fold also clears current_, so it can never point into a discarded map; the fold then
    // holds only the rows of the array begun last.
    fold_ = CandidateFold();
    failure_.reset();
  }

  void element(Json&& value) override {
    // After the first failure later rows are ignored, but the reader keeps going so that a
    // document that is not JSON is still reported as such.
    if (failure_) return;
    if (auto added = fold_.add(value); !added) failure_ = std::move(added.error());
  }

  // The fold's outcome once the whole document was read.
  std::expected<std::vector<OperationCandidate>, AuthorityError> outcome() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(fold_).take();
  }

 private:
  CandidateFold fold_;
  std::optional<AuthorityError> failure_;
};

constexpr std::string_view kMissingBindings = "Fuseki result is missing results.bindings";
constexpr std::array<std::string_view, 2> kBindingsPath = {"results", "bindings"};

}  // namespace

std::optional<std::string_view> binding(const ResultRow& row, std::string_view variable) {
  const auto entry = row.find(variable);
  // For a row {"operation":{"type":"uri","value":"urn:a"}}, variable "operation" gives "urn:a";
  // the view points into `row` and is valid only while the row lives.
  if (entry == row.end() || !entry->second.is_object()) return std::nullopt;
  const auto value = entry->second.find("value");
  if (value == entry->second.end() || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::expected<std::vector<OperationCandidate>, AuthorityError> fold_sparql_results(const Json& document) {
  const Json* bindings = nullptr;
  if (document.is_object()) {
    const auto results = document.find(kBindingsPath[0]);
    if (results != document.end() && results->is_object()) {
      const auto found = results->find(kBindingsPath[1]);
      if (found != results->end() && found->is_array()) bindings = &*found;
    }
  }
  // A non-object document, a missing or non-object results member, or bindings that are not an
  // array all give this same failure.
  if (bindings == nullptr) return std::unexpected(AuthorityError::backend_failure(std::string(kMissingBindings)));

  CandidateFold fold;
  // VK_TRY returns the first row failure, discarding the candidates folded so far.
  for (const Json& element : *bindings) VK_TRY(fold.add(element));
  return std::move(fold).take();
}

std::expected<std::vector<OperationCandidate>, AuthorityError> read_sparql_results(JsonInput& input) {
  FoldingSink sink;
  const auto found = read_json_array_elements(input, kBindingsPath, sink);
  // A reader failure means the document was not readable JSON; a successful read that found no
  // array at results.bindings is the missing-bindings case below.
  if (!found) {
    return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) +
                                                           "Failed to read JSON: " + found.error().to_string()));
  }
  if (!*found) return std::unexpected(AuthorityError::backend_failure(std::string(kMissingBindings)));
  return std::move(sink).outcome();
}

}  // namespace vk::semantic_authority::fuseki_backend
