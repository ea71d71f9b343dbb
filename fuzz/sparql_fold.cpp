// Folding a SPARQL JSON results document into operation candidates, then
// listing and resolving them. Checked against the rows themselves: one
// candidate per distinct operation, ascending and unique by IRI; the first
// row of an operation fixes its tool name, title and description; the
// capability, constraint and per-role argument lists hold no repeats; and
// each candidate's tool name resolves (never "not found").
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/json.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"
#include "semantic_authority/fuseki_backend/fold.hpp"

using vk::Json;
using vk::fuzz::require;
namespace sa = vk::semantic_authority;
namespace fb = vk::semantic_authority::fuseki_backend;

namespace {

// Compares every pair of projected keys, which is quadratic; an empty or one-element list counts
// as distinct.
template <class T, class Key>
bool distinct(const std::vector<T>& items, Key key) {
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j)
      if (key(items[i]) == key(items[j])) return false;
  return true;
}

// Within one role's list, keys must not repeat and every argument must carry that role.
void check_arguments(const std::vector<sa::ServiceInterfaceArgument>& list, sa::ArgumentRole role) {
  require(distinct(list, [](const auto& a) { return a.key; }), "an argument key repeats within a role");
  for (const auto& argument : list) require(argument.role == role, "an argument sits in another role's list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = vk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not JSON returns -1, so it is not kept in the corpus.
  if (!document) return -1;
  auto folded = fb::fold_sparql_results(*document);
  // A refused fold must give one of the two known details; any other refusal fails the run.
  if (!folded) {
    require(folded.error().kind == sa::AuthorityError::Kind::BackendFailure, "fold failure is not a backend failure");
    require(folded.error().detail == "Fuseki result is missing results.bindings" ||
                folded.error().detail == "Fuseki row is missing binding operation",
            "fold failure has an unknown detail");
    return 0;
  }

  // The first row of every operation, straight from the document.
  std::map<std::string, const Json::object_t*> first_rows;
  // This is reached only after a successful fold. `at` throws if "results" or "bindings" is
  // absent, so a fold that succeeds without them ends the run.
  for (const Json& element : document->at("results").at("bindings")) {
    // Rows that are not objects are left out of the model.
    if (!element.is_object()) continue;
    const auto& row = element.get_ref<const Json::object_t&>();
    const auto operation = fb::binding(row, "operation");
    require(operation.has_value(), "fold accepted a row without an operation");
    // `try_emplace` keeps the first row of each operation; later rows with the same IRI do not
    // replace it. The map's ascending key order is the order the candidates must follow.
    first_rows.try_emplace(std::string(*operation), &row);
  }

  const std::vector<fb::OperationCandidate>& candidates = *folded;
  require(candidates.size() == first_rows.size(), "not one candidate per distinct operation");
  // `first` walks the map in step with the candidates; the size check above keeps it from passing
  // `end`.
  auto first = first_rows.begin();
  for (const fb::OperationCandidate& candidate : candidates) {
    require(candidate.operation == first->first, "candidates are not in ascending IRI order");
    const Json::object_t& row = *first->second;
    ++first;
    // An absent toolName must become "", and the same holds for the description below.
    require(candidate.tool_name == fb::binding(row, "toolName").value_or(""), "tool name is not the first row's");
    const auto title = fb::binding(row, "title");
    // An absent title must stay empty (nullopt) rather than become "".
    require(candidate.title == (title ? std::optional<std::string>(*title) : std::nullopt),
            "title is not the first row's");
    require(candidate.description == fb::binding(row, "description").value_or(""),
            "description is not the first row's");
    // Only whether an output schema is present is compared, not its content.
    require(candidate.output_schema.has_value() == fb::binding(row, "outputSchema").has_value(),
            "output schema presence is not the first row's");
    require(distinct(candidate.capabilities, [](const auto& c) { return c; }), "a capability repeats");
    require(distinct(candidate.constraints, [](const auto& c) { return c; }), "a constraint repeats");
    check_arguments(candidate.interface.inputs, sa::ArgumentRole::Input);
    check_arguments(candidate.interface.parameters, sa::ArgumentRole::Parameter);
    check_arguments(candidate.interface.outputs, sa::ArgumentRole::Output);
  }

  // Any result but ToolNotFound passes, so a listed name may still be refused for another reason.
  for (const fb::OperationCandidate& candidate : candidates) {
    const auto resolved = fb::resolve_tool_among(candidates, candidate.tool_name);
    require(resolved.has_value() || resolved.error().kind != sa::AuthorityError::Kind::ToolNotFound,
            "a listed tool name is not found");
  }
  // `candidates` refers to `*folded`, so it must not be used after the move here.
  const auto records = fb::list_candidates(std::move(*folded));
  require(records.size() == first_rows.size(), "listing lost or added operations");
  // Each input schema is serialised only to run `to_json_text` on it; the text is thrown away.
  for (const sa::ServiceOperationRecord& record : records) (void)vk::to_json_text(record.descriptor.input_schema);
  return 0;
}
