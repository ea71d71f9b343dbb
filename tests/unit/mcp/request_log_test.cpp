/*
 * Checks two parts of the request log: the short text that names what a request was answered with
 * under each profile, and the UTC timestamp format. Outcomes are built by small lambdas that fill
 * only the answer field.
 */
#include "mcp/request_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vk {
namespace {

TEST(RequestLog, OutcomeNamesWhatTheProfileAnswered) {
  using semantic_authority::ToolResult;
  // Builds an outcome whose answer is a failure of the given kind; the message "m" plays no part
  // in the expected texts, which come from the code or the kind.
  const auto failed = [](FailureKind kind, ServerErrorCode code) {
    RequestOutcome outcome;
    outcome.answer = std::unexpected(RequestFailure{kind, ServerError(code, "m")});
    return outcome;
  };
  const auto succeeded = [](RequestResult result) {
    RequestOutcome outcome;
    outcome.answer = std::move(result);
    return outcome;
  };
  struct Case {
    RequestOutcome outcome;
    const char* default_text;
    const char* standard_text;
  };
  // A success logs "ok" whatever its payload, a tool result flagged as an error logs "tool-error",
  // a failure logs its error code's name, and an outcome with no answer logs "no-response".
  const Case cases[] = {
      {RequestOutcome{}, "no-response", "no-response"},
      {succeeded(std::vector<McpTool>{}), "ok", "ok"},
      {succeeded(Json::object()), "ok", "ok"},
      {succeeded(ToolResult{Json::object(), false, {}}), "ok", "ok"},
      {succeeded(ToolResult{Json::object(), true, {}}), "tool-error", "tool-error"},
      // A call the model can correct is an error answer on the default wire
      // and a tool result in the standard profile.
      {failed(FailureKind::ToolFailure, ServerErrorCode::AuthorityError), "AUTHORITY_ERROR", "tool-error"},
      {failed(FailureKind::BadParams, ServerErrorCode::ToolNotFound), "TOOL_NOT_FOUND", "TOOL_NOT_FOUND"},
      {failed(FailureKind::MethodNotServed, ServerErrorCode::ToolNotFound), "TOOL_NOT_FOUND", "TOOL_NOT_FOUND"},
      {failed(FailureKind::Internal, ServerErrorCode::AuthorityError), "AUTHORITY_ERROR", "AUTHORITY_ERROR"},
      {failed(FailureKind::InvalidRequest, ServerErrorCode::InvalidGatewayPayload), "INVALID_GATEWAY_PAYLOAD",
       "INVALID_GATEWAY_PAYLOAD"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index is streamed into the failure message so a mismatch names the case.
    EXPECT_EQ(outcome_text(cases[i].outcome, McpProfile::Default), cases[i].default_text) << i;
    EXPECT_EQ(outcome_text(cases[i].outcome, McpProfile::Standard), cases[i].standard_text) << i;
  }
}

TEST(RequestLog, TimeIsUtcWithMillisecondsCutNotRounded) {
  using namespace std::chrono;
  const auto at = [](sys_days day, nanoseconds since_midnight) {
    return system_clock::time_point(day + since_midnight);
  };
  // Sub-millisecond parts are dropped: 999,999,999 ns after 23:59:59 stays at .999 instead of
  // rolling into the next day, and 7 ms plus 600 µs prints as .007.
  EXPECT_EQ(rfc3339_utc_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(
      rfc3339_utc_millis(at(2024y / February / 29, hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999))),
      "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(rfc3339_utc_millis(at(2026y / December / 16, hours(9) + milliseconds(7) + microseconds(600))),
            "2026-12-16T09:00:00.007Z");
}

}  // namespace
}  // namespace vk
