/*
 * Checks that RuntimeIdentity::create applies its rules in a fixed order and reports only the
 * first one broken, with InvalidRuntimeIdentity and an exact message. It also checks that to_json
 * keeps values as given and writes an absent release as null.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "identity/identity.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

struct IdentityCase {
  std::string runtime_id;
  std::string kind;
  std::string runtime_version;
  std::optional<std::string> release;
  std::string semantic;
  // Cases with no message must be accepted.
  std::string message;  // empty: accepted
};

TEST(RuntimeIdentity, ChecksInOrderAndReportsTheFirstBrokenRule) {
  // The order is: runtime id (exact and case-sensitive), environment kind non-blank and equal to
  // the id with no trimming, release required and non-blank for production, release forbidden for
  // development even when empty, runtime version non-blank, semantic revision non-blank.
  const IdentityCase cases[] = {
      {"development", "development", "1.0", std::nullopt, "rev", ""},
      {"production", "production", "1.0", "2024.1", "rev", ""},
      {"Production", "Production", "1.0", "r", "rev",
       "runtime id must be exactly 'development' or 'production', got 'Production'"},
      {"", "", "", std::nullopt, "", "runtime id must be exactly 'development' or 'production', got ''"},
      // Control characters are escaped so that the report stays one line.
      {"dev\nx\x01\t\xc3\xa9", "", "", std::nullopt, "",
       "runtime id must be exactly 'development' or 'production', got 'dev\\nx\\u0001\\t\xc3\xa9'"},
      {"production", "\u3000", "1.0", "r", "rev", "environment kind must not be empty"},
      {"production", " production", "1.0", "r", "rev", "environment kind must match runtime id"},
      {"production", "production", "1.0", std::nullopt, "rev", "production requires a release version"},
      {"production", "production", "1.0", "   ", "rev", "release version must not be empty"},
      {"development", "development", "1.0", "", "rev", "development must not define a release version"},
      // The release version is reported before the blank semantic revision.
      {"development", "development", "1.0", "1", " ", "development must not define a release version"},
      {"development", "development", "\t\n", std::nullopt, "rev", "runtime version must not be empty"},
      {"development", "development", "1.0", std::nullopt, "\u00a0", "semantic revision must not be empty"},
  };
  for (const auto& c : cases) {
    // The trace names the failing row, since several rows share a runtime id.
    SCOPED_TRACE(c.runtime_id + "/" + c.kind + "/" + c.message);
    const auto identity = RuntimeIdentity::create(c.runtime_id, c.kind, c.runtime_version, c.release, c.semantic);
    if (c.message.empty()) {
      EXPECT_TRUE(identity.has_value());
      continue;
    }
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), ServerError(ServerErrorCode::InvalidRuntimeIdentity, c.message));
  }
}

TEST(RuntimeIdentity, JsonFormKeepsValuesUntrimmedAndWritesNullRelease) {
  // The runtime version " 1.0 " passes the blank check and is kept untrimmed in the output.
  // Members are written in alphabetical key order.
  const auto development = RuntimeIdentity::create("development", "development", " 1.0 ", std::nullopt, "rev");
  ASSERT_TRUE(development.has_value());
  EXPECT_EQ(to_json_text(development->to_json()),
            R"({"environment_kind":"development","release_version":null,"runtime_id":"development",)"
            R"("runtime_version":" 1.0 ","semantic_revision":"rev"})");
  const auto production = RuntimeIdentity::create("production", "production", "1", "2024.1", "rev");
  ASSERT_TRUE(production.has_value());
  EXPECT_EQ(production->to_json()["release_version"], "2024.1");
}

}  // namespace
}  // namespace vk
