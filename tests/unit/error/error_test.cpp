// The error record as clients and the start-up report see it: the closed set
// of codes keeps its wire texts, and the path is part of the JSON form only.
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

TEST(ServerError, EachCodeKeepsItsWireTextInBothForms) {
  const struct {
    ServerErrorCode code;
    const char* text;
  } cases[] = {
      {ServerErrorCode::InvalidRuntimeManifest, "INVALID_RUNTIME_MANIFEST"},
      {ServerErrorCode::InvalidRuntimeIdentity, "INVALID_RUNTIME_IDENTITY"},
      {ServerErrorCode::StdioGatewayIneligible, "STDIO_GATEWAY_INELIGIBLE"},
      {ServerErrorCode::InvalidGatewayPayload, "INVALID_GATEWAY_PAYLOAD"},
      {ServerErrorCode::ToolNotFound, "TOOL_NOT_FOUND"},
      {ServerErrorCode::AuthorityError, "AUTHORITY_ERROR"},
  };
  for (const auto& c : cases) {
    const ServerError located(c.code, "went \"wrong\"", "$.inputs[0]");
    EXPECT_EQ(located.to_string(), std::string(c.text) + ": went \"wrong\"");
    EXPECT_EQ(to_json_text(located.to_json()),
              std::string(R"({"code":")") + c.text + R"(","message":"went \"wrong\"","path":"$.inputs[0]"})");
    const ServerError unlocated(c.code, "");
    EXPECT_EQ(unlocated.to_string(), std::string(c.text) + ": ");
    EXPECT_EQ(to_json_text(unlocated.to_json()),
              std::string(R"({"code":")") + c.text + R"(","message":"","path":null})");
  }
}

}  // namespace
}  // namespace vk
