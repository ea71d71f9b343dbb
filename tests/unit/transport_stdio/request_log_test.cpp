/*
 * Checks two request-log helpers. outcome_of reduces a written response, or its absence, to a
 * short label. rfc3339_utc_millis formats a system-clock time as UTC text with exactly three
 * fractional digits.
 */
#include "transport_stdio/request_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vk {
namespace {

Json parsed(const char* text) { return *parse_json(text); }

TEST(RequestLog, OutcomeComesFromTheResponseWritten) {
  struct Case {
    const char* response;
    const char* outcome;
  };
  // The precedence traced by these rows: a result gives "tool-error" only when its own isError is
  // boolean true. An error's string code is used as is. A numeric code is replaced by data.code
  // when present, and otherwise shown as its number. An error with no code gives "error".
  const Case cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})", "ok"},
      {R"({"id":1,"jsonrpc":"2.0","result":{"content":{},"isError":false,"metadata":{}}})", "ok"},
      {R"({"id":1,"jsonrpc":"2.0","result":{"content":{},"isError":true,"metadata":{}}})", "tool-error"},
      // A result that merely holds an "isError" somewhere deeper is no tool error.
      {R"({"id":1,"jsonrpc":"2.0","result":{"content":{"isError":true}}})", "ok"},
      {R"({"id":1,"jsonrpc":"2.0","result":{"isError":"true"}})", "ok"},
      {R"({"error":{"code":"TOOL_NOT_FOUND","message":"unsupported MCP method","path":null},"id":1})",
       "TOOL_NOT_FOUND"},
      // Numeric JSON-RPC codes carry the text code in data.
      {R"({"error":{"code":-32601,"data":{"code":"TOOL_NOT_FOUND"},"message":"m"},"id":1})", "TOOL_NOT_FOUND"},
      {R"({"error":{"code":-32603,"message":"m"},"id":1})", "-32603"},
      {R"({"error":{"message":"m"},"id":1})", "error"},
  };
  for (const Case& c : cases) {
    const Json response = parsed(c.response);
    EXPECT_EQ(outcome_of(&response), c.outcome) << c.response;
  }
  // A null pointer stands for a request that got no response written.
  EXPECT_EQ(outcome_of(nullptr), "no-response");
}

TEST(RequestLog, TimeIsUtcWithMillisecondsCutNotRounded) {
  using namespace std::chrono;
  const auto at = [](sys_days day, nanoseconds since_midnight) {
    return system_clock::time_point(day + since_midnight);
  };
  EXPECT_EQ(rfc3339_utc_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 999,999,999 ns past 23:59:59 on a leap day stays ".999" on the same day; rounding would roll
  // it into March.
  EXPECT_EQ(
      rfc3339_utc_millis(at(2024y / February / 29, hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999))),
      "2024-02-29T23:59:59.999Z");
  // 7.6 ms after the hour shows as ".007", not ".008".
  EXPECT_EQ(rfc3339_utc_millis(at(2026y / December / 16, hours(9) + milliseconds(7) + microseconds(600))),
            "2026-12-16T09:00:00.007Z");
}

}  // namespace
}  // namespace vk
