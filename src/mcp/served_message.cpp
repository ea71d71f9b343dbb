/*
 * Serves one message from start to finish: it opens the log entry, runs the request with the log's
 * trace, logs the outcome and reports omitted tools. It then builds a ServedAnswer with its status
 * and rendered text and hands it to deliver. Only after a successful delivery is the log line
 * written, with the delivered status.
 */
#include "mcp/served_message.hpp"

#include <utility>

#include "common/log_lines.hpp"
#include "mcp/render_default.hpp"
#include "mcp/render_standard.hpp"
#include "mcp/request_log.hpp"
#include "mcp/wire_errors.hpp"

namespace vk {

bool opens_session(const RequestOutcome& outcome) {
  // A notification, a cancelled request or an error answer never opens a session, and neither does
  // a current-era initialize.
  return outcome.method && method_named(*outcome.method) == Method::Initialize && outcome.era == Era::Legacy &&
         !outcome.notification && !outcome.cancelled && outcome.answer && outcome.answer->has_value();
}

std::optional<std::string> render_text(RequestOutcome outcome, McpProfile profile, std::string_view end,
                                       std::string buffer) {
  // Cancellation wins even over a produced answer, so a cancelled request is sent no text.
  if (!outcome.answer || outcome.cancelled) return std::nullopt;
  // The standard profile writes a tool result without holding it twice.
  if (profile == McpProfile::Standard) return write_standard_response(std::move(outcome), end, std::move(buffer));
  buffer.clear();
  write_json(render_default(std::move(outcome)), buffer);
  buffer.append(end);
  return buffer;
}

std::expected<void, ServerError> serve_message(Request request, McpProfile profile, RequestLog* log, LogLines* lines,
                                               const RunRequest& run, std::string_view end,
                                               const DeliverAnswer& deliver, std::string buffer) {
  if (log != nullptr) log->begin();
  RequestOutcome outcome = run(std::move(request), log != nullptr ? &log->trace() : nullptr);
  if (log != nullptr) log->describe(outcome, profile);
  if (lines != nullptr && !outcome.omitted_tools.empty()) lines->post(omitted_tools_report(outcome.omitted_tools));

  ServedAnswer answer;
  answer.cancelled = outcome.cancelled;
  answer.opens_session = opens_session(outcome);
  // The status is read before rendering, since render_text consumes the outcome; a successful
  // answer keeps 200.
  if (outcome.answer && !*outcome.answer) answer.status = http_status(outcome.answer->error().kind, outcome.era);
  answer.text = render_text(std::move(outcome), profile, end, std::move(buffer));
  // When there is no text, as for a notification or a cancellation, 202 replaces any error status.
  if (!answer.text) answer.status = 202;

  auto delivered = deliver(std::move(answer));
  if (!delivered) return std::unexpected(std::move(delivered).error());
  if (log != nullptr) {
    if (*delivered) log->set_status(**delivered);
    log->finish();
  }
  return {};
}

}  // namespace vk
