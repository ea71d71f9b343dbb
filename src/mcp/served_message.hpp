// One served message, for both transports: its request-log line begun and
// finished, the dispatch the transport runs (with its own watch for
// cancellation), the report of tools a listing left out, and the response
// rendered as the profile says.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/outcome.hpp"
#include "mcp/profile.hpp"
#include "semantic_authority/request_trace.hpp"

namespace vk {

class LogLines;
class RequestLog;

/// What a served message comes to, for its transport to deliver.
struct ServedAnswer {
  /// The response's compact text followed by the transport's line end;
  /// nothing when it gets none (a notification, a cancelled request).
  std::optional<std::string> text;
  bool cancelled = false;  ///< cancelled while it ran (or before): no answer
  /// A legacy-era initialize answered with a result: the answer that opens
  /// a session over HTTP.
  bool opens_session = false;
  /// The HTTP status the outcome earns (202 when there is no text).
  int status = 200;
};

/// Runs the dispatch of a request (the transport's watch for cancellation
/// around dispatch_request), with the trace the log gathers (may be null).
using RunRequest = std::function<RequestOutcome(Request, semantic_authority::RequestTrace*)>;

/// Delivers an answer; the HTTP status to log (nothing over stdio), or the
/// failure that ends the transport.
using DeliverAnswer = std::function<std::expected<std::optional<int>, ServerError>(ServedAnswer)>;

/// Whether `outcome` is a legacy-era initialize answered with a result.
[[nodiscard]] bool opens_session(const RequestOutcome& outcome);

/// The response text `profile` gives for `outcome`, followed by `end`, or
/// nothing (a notification, a cancelled request); written into `buffer`
/// (emptied first) unless it is a standard-profile tool result, which is
/// written in a buffer of its exact size.
[[nodiscard]] std::optional<std::string> render_text(RequestOutcome outcome, McpProfile profile,
                                                     std::string_view end = {}, std::string buffer = {});

/// Serves `request`: begins its line in `log` (may be null), runs it,
/// describes its outcome to the log, posts the report of tools its listing
/// left out to `lines` (none: not reported), renders the answer (with `end` after the text) and hands it
/// to `deliver`, then finishes the log line with the status delivered. A
/// failure to deliver is returned, and the line is not written.
/// The text is written into `buffer` where it can be (see render_text): a
/// transport that answers many messages hands back the storage the last
/// answer took.
[[nodiscard]] std::expected<void, ServerError> serve_message(Request request, McpProfile profile, RequestLog* log,
                                                             LogLines* lines, const RunRequest& run,
                                                             std::string_view end, const DeliverAnswer& deliver,
                                                             std::string buffer = {});

}  // namespace vk
