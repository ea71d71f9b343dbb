// Builders for hand-written SPARQL JSON result documents.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace vk::semantic_authority::fuseki_backend::test_support {

/// A result row binding each variable to a literal holding the given text.
inline Json row(std::initializer_list<std::pair<const char*, const char*>> variables) {
  Json out = Json::object();
  for (const auto& [name, value] : variables) out[name] = Json{{"type", "literal"}, {"value", value}};
  return out;
}

/// A results document whose bindings array is `bindings`.
inline Json results(Json bindings) {
  return Json{{"head", {{"vars", Json::array()}}}, {"results", {{"bindings", std::move(bindings)}}}};
}

}  // namespace vk::semantic_authority::fuseki_backend::test_support
