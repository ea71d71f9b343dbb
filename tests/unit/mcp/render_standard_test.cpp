/*
 * Checks two things about the standard profile: how it is chosen from its configuration text, and
 * how stored tool input schemas are rewritten for listing under it.
 */
#include "mcp/render_standard.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/json.hpp"
#include "error/error.hpp"
#include "mcp/profile.hpp"

namespace vk {
namespace {

// Only an absent or empty value gives the default profile, and only the exact lowercase word
// selects the standard one; other casing, surrounding whitespace, a newline or any other word is
// refused with the same error.
TEST(McpProfileSwitch, OnlyStandardOrNothingSelectsAProfile) {
  EXPECT_EQ(mcp_profile_from_text(std::nullopt), McpProfile::Default);
  EXPECT_EQ(mcp_profile_from_text(""), McpProfile::Default);
  EXPECT_EQ(mcp_profile_from_text("standard"), McpProfile::Standard);
  for (const char* value : {"Standard", " standard", "standard\n", "default", "2025-11-25", " "}) {
    EXPECT_EQ(mcp_profile_from_text(value),
              std::unexpected(ServerError(ServerErrorCode::StdioGatewayIneligible,
                                          "VELLUMARK_MCP_PROFILE must be \"standard\" or unset")))
        << value;
  }
}
TEST(StandardProfile, InputSchemasBecomeObjectSchemas) {
  const struct {
    const char* stored;
    const char* listed;
  } cases[] = {
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"additionalProperties":false,"properties":{"a":{}},"type":"object"})"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"{}", R"({"type":"object"})"},
      {R"({"type":"string","minLength":1})", R"({"type":"object"})"},
      {R"({"type":["object","null"]})", R"({"type":"object"})"},
      {"true", R"({"type":"object"})"},
      {"null", R"({"type":"object"})"},
      {R"("schema")", R"({"type":"object"})"},
      {"[]", R"({"type":"object"})"},
  };
  // Each stored schema comes out as an object schema. Object-shaped input keeps its members, gains
  // "type":"object" when that is missing, and prints with keys sorted. Any other type, a type
  // array, or a non-object value collapses to the bare object schema.
  for (const auto& c : cases)
    EXPECT_EQ(to_json_text(standard_input_schema(Json::parse(c.stored))), c.listed) << c.stored;
}
}  // namespace
}  // namespace vk
