// The operator's request log: with VELLUMARK_LOG=requests, one compact JSON
// line per request into the log lines start-up hands it (standard error),
// written after the response. It names the request (time, id, method, tool,
// resolved operation), its outcome and where its time went; it never holds
// arguments, results or context.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/log_lines.hpp"
#include "semantic_authority/request_trace.hpp"
#include "mcp/dispatch.hpp"
#include "error/error.hpp"
#include "mcp/profile.hpp"

namespace vk {

/// The environment variable that switches the log on.
inline constexpr std::string_view kRequestLogVariable = "VELLUMARK_LOG";

/// The outcome `outcome` reports under `profile`: "no-response" when nothing
/// is answered, "tool-error" for a tool result whose "isError" is true (in the
/// standard profile a tool failure is one), "ok" for any other result, else
/// the error's code text.
[[nodiscard]] std::string outcome_text(const RequestOutcome& outcome, McpProfile profile);

/// "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC.
[[nodiscard]] std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time);

class RequestLog {
 public:
  /// A log whose lines go to `out` (which outlives it).
  explicit RequestLog(LogLines& out) noexcept : out_(&out) {}

  /// The log `value` (VELLUMARK_LOG's text, nothing when unset) asks for: none
  /// when it is unset or empty, one into `out` for "requests"; any other value
  /// is STDIO_GATEWAY_INELIGIBLE.
  [[nodiscard]] static std::expected<std::optional<RequestLog>, ServerError> from_setting(
      std::optional<std::string_view> value, LogLines& out);

  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  RequestLog(RequestLog&&) noexcept = default;
  RequestLog& operator=(RequestLog&&) noexcept = default;
  ~RequestLog() = default;

  /// Starts the clock for a request and clears the trace.
  void begin();

  /// The trace the request begun last fills.
  [[nodiscard]] semantic_authority::RequestTrace& trace() noexcept { return trace_; }

  /// Takes what the log names from the request's outcome, before it is answered.
  void describe(const RequestOutcome& outcome, McpProfile profile);

  /// Takes a request the transport refused before reading it as a message
  /// (HTTP only: a peer, token, size or load refusal): outcome "refused".
  void describe_refusal() {
    entry_ = Json::object();
    entry_["id"] = nullptr;
    entry_["method"] = nullptr;
    entry_["outcome"] = "refused";
    tool_method_ = false;
  }

  /// Names, in every line, how service runs are contained ("namespace" or "tracked").
  void set_containment(std::string_view containment) { containment_ = std::string(containment); }

  /// Names, in the line, who the request came from (HTTP with an
  /// authorization server only); an empty name is left out.
  void set_principal(std::string_view principal) { principal_ = std::string(principal); }

  /// Records the HTTP status the request was answered with (HTTP only).
  void set_status(int status) { entry_["status"] = status; }

  /// Posts the line of the request begun last; it is written later, or
  /// dropped and counted when the output does not keep up.
  void finish();

 private:
  LogLines* out_;
  std::string containment_;
  std::string principal_;
  Json entry_;
  bool tool_method_ = false;
  std::chrono::system_clock::time_point received_{};
  std::chrono::steady_clock::time_point started_{};
  semantic_authority::RequestTrace trace_;
};

}  // namespace vk
