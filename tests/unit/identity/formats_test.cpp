/*
 * Table-driven tests of the character rules of the identity format predicates and of
 * require_text's blank check and error label. Each predicate case stores the function with a
 * printable name, because a function pointer prints poorly in a failure message.
 */
#include <gtest/gtest.h>

#include <string>

#include "identity/formats.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

struct PredicateCase {
  // The noexcept in the pointer type must match the predicates' declarations, or the brace
  // initializers below would not compile.
  bool (*predicate)(std::string_view) noexcept;
  const char* name;
  std::string text;
  bool expected;
};

TEST(FormatPredicates, FollowTheirCharacterRules) {
  const std::string hex64(64, 'f');
  // safe_dataset needs a leading ASCII letter or digit, then only letters, digits, "_" or "-".
  // digest needs a lowercase "sha256:" and exactly 64 lowercase hex digits. identifier may not
  // begin or end with a dot. version needs a leading digit and allows "+", "!" and repeated dots,
  // but no space or "/". profile needs a letter-led scheme of letters, digits, "+", "." or "-", a
  // colon and a non-empty rest with no whitespace, U+3000 included.
  const PredicateCase cases[] = {
      {safe_dataset, "safe_dataset", "services", true},
      {safe_dataset, "safe_dataset", "x_", true},
      {safe_dataset, "safe_dataset", "9-a", true},
      {safe_dataset, "safe_dataset", "", false},
      {safe_dataset, "safe_dataset", "_x", false},
      {safe_dataset, "safe_dataset", "-x", false},
      {safe_dataset, "safe_dataset", "x.y", false},
      {safe_dataset, "safe_dataset", "x y", false},
      {safe_dataset, "safe_dataset", "x/y", false},
      {safe_dataset, "safe_dataset", "caf\u00e9", false},

      {valid_digest, "valid_digest", "sha256:" + hex64, true},
      {valid_digest, "valid_digest", "sha256:0123456789abcdef" + std::string(48, '0'), true},
      {valid_digest, "valid_digest", "sha256:" + std::string(63, 'f'), false},
      {valid_digest, "valid_digest", "sha256:" + std::string(65, 'f'), false},
      {valid_digest, "valid_digest", "sha256:F" + std::string(63, 'f'), false},
      {valid_digest, "valid_digest", "SHA256:" + hex64, false},
      {valid_digest, "valid_digest", "sha256:\u00e9" + std::string(62, 'f'), false},
      {valid_digest, "valid_digest", "sha256:g" + std::string(63, 'f'), false},

      {valid_identifier, "valid_identifier", "a", true},
      {valid_identifier, "valid_identifier", "7", true},
      {valid_identifier, "valid_identifier", "a.b-c_d", true},
      {valid_identifier, "valid_identifier", "a.", false},
      {valid_identifier, "valid_identifier", ".a", false},
      {valid_identifier, "valid_identifier", "a b", false},
      {valid_identifier, "valid_identifier", "\u00e9", false},
      {valid_identifier, "valid_identifier", "", false},

      {valid_version, "valid_version", "0", true},
      {valid_version, "valid_version", "1.0+local!2", true},
      {valid_version, "valid_version", "1..2-", true},
      {valid_version, "valid_version", "", false},
      {valid_version, "valid_version", "v1", false},
      {valid_version, "valid_version", "1 2", false},
      {valid_version, "valid_version", "1/2", false},

      {valid_profile, "valid_profile", "x:y", true},
      {valid_profile, "valid_profile", "x+.-1:y", true},
      {valid_profile, "valid_profile", "urn:example:a", true},
      {valid_profile, "valid_profile", "1x:y", false},
      {valid_profile, "valid_profile", "x:", false},
      {valid_profile, "valid_profile", ":y", false},
      {valid_profile, "valid_profile", "xy", false},
      {valid_profile, "valid_profile", "x:y z", false},
      {valid_profile, "valid_profile", "x:y\u3000z", false},
      {valid_profile, "valid_profile", "x_y:z", false},
  };
  for (const auto& c : cases) {
    // The name and the quoted input identify the failing row.
    EXPECT_EQ(c.predicate(c.text), c.expected) << c.name << "(\"" << c.text << "\")";
  }
}

TEST(FormatPredicates, RequireTextUsesUnicodeBlanknessAndTheLabel) {
  // Blankness follows Unicode whitespace: tab, no-break space, ideographic space and line
  // separator all count. The error message starts with the caller's label.
  for (const char* blank : {"", "\t", "\u00a0", "\u3000", " \u2028 "}) {
    const auto result = require_text("runtime version", blank);
    ASSERT_FALSE(result.has_value()) << blank;
    EXPECT_EQ(result.error(),
              ServerError(ServerErrorCode::InvalidRuntimeManifest, "runtime version must not be empty"));
  }
  // Surrounding spaces are allowed as long as some non-blank character remains.
  EXPECT_TRUE(require_text("runtime version", " x ").has_value());
}

}  // namespace
}  // namespace vk
