/*
 * Builds and posts the operator's per-request log line. The log is made from the VELLUMARK_LOG
 * setting. For each request, begin stamps the wall and steady clocks, describe fills the entry
 * from the outcome, and finish adds timing, containment, principal and trace fields before posting
 * the entry as one JSON line. Error wording comes from logged_outcome.
 */
#include "mcp/request_log.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "mcp/wire_errors.hpp"

namespace vk {
namespace {

// Milliseconds, to the microsecond.
double milliseconds(std::chrono::steady_clock::duration duration) {
  // Rounds the microseconds, then divides: 1234.5678 µs becomes 1235, logged as 1.235 ms.
  return std::round(std::chrono::duration<double, std::micro>(duration).count()) / 1000.0;
}

}  // namespace

std::string outcome_text(const RequestOutcome& outcome, McpProfile profile) {
  // Cancellation is checked before the answer, so a cancelled request reads "cancelled" even when
  // an answer was produced.
  if (outcome.cancelled) return "cancelled";
  if (!outcome.answer) return "no-response";
  const auto& answer = *outcome.answer;
  if (!answer) {
    return logged_outcome(answer.error().kind, answer.error().error, profile);
  }
  // Only a tool result with is_error set counts as a tool error; raw JSON and tool lists are "ok".
  const auto* result = std::get_if<semantic_authority::ToolResult>(&*answer);
  return result != nullptr && result->is_error ? "tool-error" : "ok";
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  // Floors to the millisecond, so a time 12.3456 s past the minute prints its seconds as "12.345".
  const auto fraction = (millis.time_since_epoch() % std::chrono::seconds(1)).count();
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                    parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(fraction));
  // snprintf returns a negative count on an encoding failure, which becomes an empty string here.
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::expected<std::optional<RequestLog>, ServerError> RequestLog::from_setting(std::optional<std::string_view> value,
                                                                               LogLines& out) {
  if (!value || value->empty()) return std::optional<RequestLog>();
  if (*value != "requests") {
    return std::unexpected(
        ServerError(ServerErrorCode::StdioGatewayIneligible, "VELLUMARK_LOG must be \"requests\" or unset"));
  }
  return std::optional<RequestLog>(std::in_place, out);
}

void RequestLog::begin() {
  received_ = std::chrono::system_clock::now();
  started_ = std::chrono::steady_clock::now();
  // Clearing the trace keeps the previous request's store and executor times and operation out of
  // this line.
  trace_ = {};
}

void RequestLog::describe(const RequestOutcome& outcome, McpProfile profile) {
  entry_ = Json::object();
  entry_["id"] = outcome.id;
  entry_["method"] = outcome.method ? Json(*outcome.method) : Json();
  if (outcome.tool) entry_["tool"] = *outcome.tool;
  entry_["outcome"] = outcome_text(outcome, profile);
  if (!outcome.omitted_tools.empty()) entry_["tools_omitted"] = outcome.omitted_tools.size();
  // Whether finish logs store_ms and executor_ms is decided here, from the outcome.
  tool_method_ = outcome.tool_method;
}

void RequestLog::finish() {
  const auto duration = std::chrono::steady_clock::now() - started_;
  entry_["time"] = rfc3339_utc_millis(received_);
  entry_["duration_ms"] = milliseconds(duration);
  if (!containment_.empty()) entry_["containment"] = containment_;
  if (!principal_.empty()) entry_["principal"] = principal_;
  if (!trace_.operation_iri.empty()) entry_["operation"] = trace_.operation_iri;
  if (tool_method_) {
    entry_["store_ms"] = milliseconds(trace_.store);
    entry_["executor_ms"] = milliseconds(trace_.executor);
  }
  std::string line;
  write_json(entry_, line);
  line.push_back('\n');
  out_->post(std::move(line));
}

}  // namespace vk
