#include <gtest/gtest.h>

#include <string>

#include "semantic_authority/fuseki_backend/catalogue_query.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Texts up to the bound are looked up by themselves; whatever they hold, the
// query stays within its own bound, so a targeted call never sends the store
// more than that.
TEST(TargetedCatalogueQuery, StaysWithinItsBoundForEveryTextUpToTheTextBound) {
  const auto repeated = [](const std::string& unit) {
    std::string text;
    while (text.size() + unit.size() <= kTargetedTextMaxBytes) text += unit;
    return text;
  };
  const std::string texts[] = {
      repeated("a"),
      repeated("\\u"),  // each backslash and u written as two escapes
      repeated("\""),  repeated("\n"), repeated("\\"), repeated("\xF0\x9F\x98\x80"),
  };
  for (const std::string& text : texts) {
    ASSERT_LE(text.size(), kTargetedTextMaxBytes);
    ASSERT_GT(text.size(), kTargetedTextMaxBytes - 4);
    for (const auto selector : {CatalogueSelector::ToolName, CatalogueSelector::Capability}) {
      for (const auto match : {TargetedMatch::ExactTerm, TargetedMatch::Text}) {
        EXPECT_LE(targeted_catalogue_query(selector, text, match).size(), kTargetedQueryMaxBytes) << text.substr(0, 8);
      }
    }
  }
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
