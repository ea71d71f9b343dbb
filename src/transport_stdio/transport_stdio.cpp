#include "transport_stdio/transport_stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/io.hpp"
#include "common/log_lines.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "mcp/request_log.hpp"
#include "mcp/request_members.hpp"
#include "mcp/render_standard.hpp"

namespace vk {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A response buffer larger than this is let go once written, not kept for the next.
constexpr std::size_t kKeptResponseBytes = 1024 * 1024;
// How much input may wait behind a running request: beyond it nothing more is
// read until the request is done, so a client cannot grow our memory by
// sending while a call runs.
constexpr std::size_t kReadAheadLimit = 8 * 1024 * 1024;

// Whether `message` is a "notifications/cancelled" naming the request `id`.
bool cancels(const Json& message, const Json& id) {
  const Json& method = member_or(message, "method", null_value());
  if (method != "notifications/cancelled" || message.contains("id")) return false;
  const Json& params = member_or(message, "params", null_value());
  return params.is_object() && params.contains("requestId") && params["requestId"] == id;
}

// Reads the input ahead while one request runs, keeping every line for its
// turn, and watches the lines for that request's cancellation.
class ReadAhead {
 public:
  ReadAhead(int input, std::string& buffer, bool& at_eof, std::size_t from, const Json& id)
      : input_(input), buffer_(buffer), at_eof_(at_eof), searched_(from), from_(from), id_(id) {}

  // Whether a complete line already read cancels the request.
  bool cancelled() {
    for (std::size_t newline; (newline = buffer_.find('\n', searched_)) != std::string::npos; searched_ = newline + 1) {
      const std::string_view queued(buffer_.data() + searched_, newline - searched_);
      if (queued.find("notifications/cancelled") == std::string_view::npos) continue;
      if (auto message = parse_json(queued); message && cancels(*message, id_)) return true;
    }
    return false;
  }

  // Whether the input has something to read right now.
  [[nodiscard]] bool readable_now() const {
    pollfd input{input_, POLLIN, 0};
    return !at_eof_ && ::poll(&input, 1, 0) > 0 && input.revents != 0;
  }

  // Called when the input is readable: reads what is there and looks at it.
  CancelState poll() {
    if (at_eof_ || buffer_.size() - from_ >= kReadAheadLimit) return CancelState::StopWatching;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    const ssize_t n = ::read(input_, buffer_.data() + old_size, kChunk);
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) at_eof_ = true;
    // End of input lets the call finish and be answered; a read that fails
    // fails again, and is reported, when the loop reads next.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return CancelState::StopWatching;
    return cancelled() ? CancelState::Cancelled : CancelState::Running;
  }

 private:
  int input_;
  std::string& buffer_;
  bool& at_eof_;
  std::size_t searched_;  // complete lines before this were looked at
  std::size_t from_;      // where the waiting lines begin
  const Json& id_;
};

// Serves one request. In the standard profile a request with an id can be
// cancelled: the input is read ahead while it runs, and a cancellation found
// there (or already read) stops it and leaves it unanswered.
RequestOutcome serve_request(const ToolServer& server, const Json& request, McpProfile profile, RequestLog* log,
                             int input, std::string& buffer, bool& at_eof, std::size_t next) {
  semantic_authority::RequestTrace* trace = log != nullptr ? &log->trace() : nullptr;
  const Json& id = member_or(request, "id", null_value());
  if (profile != McpProfile::Standard || !request.is_object() || !request.contains("id")) {
    return dispatch_request(server, request, profile, trace);
  }
  ReadAhead ahead(input, buffer, at_eof, next, id);
  RequestOutcome outcome;
  if (ahead.cancelled()) {
    outcome.id = id;
    if (const Json& method = member_or(request, "method", null_value()); method.is_string()) {
      outcome.method = method.get<std::string>();
    }
  } else {
    bool cancelled = false;
    const CancelWatch watch{input, [&] {
                              const CancelState state = ahead.poll();
                              if (state == CancelState::Cancelled) cancelled = true;
                              return state;
                            }};
    outcome = dispatch_request(server, request, profile, trace, &watch);
    // A cancellation that came while nothing watched the input (while an
    // answer already arrived was being read, say) still withholds the answer.
    while (!cancelled && ahead.readable_now()) {
      if (watch.poll() != CancelState::Running) break;
    }
    if (!cancelled) return outcome;
  }
  outcome.cancelled = true;
  return outcome;
}

}  // namespace

std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output, McpProfile profile,
                                                  RequestLog* log, LogLines* lines) {
  std::string buffer;       // bytes read; [begin, size) not yet consumed
  std::size_t begin = 0;
  std::size_t scanned = 0;  // bytes from `begin` known to hold no line feed
  std::string response;
  bool at_eof = false;

  while (true) {
    const auto newline = buffer.find('\n', begin + scanned);
    if (newline == std::string::npos && !at_eof) {
      buffer.erase(0, begin);
      begin = 0;
      scanned = buffer.size();
      const std::size_t old_size = buffer.size();
      buffer.resize(old_size + kChunk);
      const ssize_t n = retry_on_interrupt([&] { return ::read(input, buffer.data() + old_size, kChunk); });
      if (n < 0) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload, os_error_text(error)));
      }
      buffer.resize(old_size + static_cast<std::size_t>(n));
      if (n == 0) at_eof = true;
      continue;
    }
    // A last line without a line feed is still a line.
    const std::size_t line_end = newline == std::string::npos ? buffer.size() : newline;
    if (line_end == begin && newline == std::string::npos) return {};
    const std::size_t next = newline == std::string::npos ? buffer.size() : newline + 1;

    std::string_view line(buffer.data() + begin, line_end - begin);
    // The answer to this line, if it gets one: a value, or (a standard
    // profile's answer to a request) its text with the line feed.
    std::optional<Json> reply;
    std::optional<std::string> written;
    bool logged = false;  // a request was read and the log has begun its line
    if (!is_valid_utf8(std::string_view(buffer.data() + begin, next - begin))) {
      ServerError unreadable(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8");
      if (profile != McpProfile::Standard) return std::unexpected(std::move(unreadable));
      reply = standard_parse_error_response(unreadable);
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        Json request;
        // The request goes without allocating, even once memory has run out.
        const JsonReleaseGuard release(request);
        std::expected<void, JsonError> read;
        try {
          auto parsed = parse_json(line);
          if (parsed) {
            request = std::move(*parsed);
          } else {
            read = std::unexpected(std::move(parsed).error());
          }
        } catch (const std::bad_alloc&) {
          // What the reader had built is let go by now; without the standard
          // profile, main reports the failure.
          if (profile != McpProfile::Standard) throw;
          RequestOutcome out_of_memory;
          out_of_memory.answer = std::unexpected(RequestFailure{
              FailureKind::Internal, ServerError(ServerErrorCode::AuthorityError, os_error_text(ENOMEM))});
          reply = render(std::move(out_of_memory), profile);
        }
        if (reply) {
          // Memory ran out while reading: answered above.
        } else if (!read) {
          ServerError malformed(ServerErrorCode::InvalidGatewayPayload, read.error().to_string());
          if (profile != McpProfile::Standard) return std::unexpected(std::move(malformed));
          reply = standard_parse_error_response(malformed);
        } else {
          if (log != nullptr) {
            log->begin();
            logged = true;
          }
          RequestOutcome outcome = serve_request(server, request, profile, log, input, buffer, at_eof, next);
          if (log != nullptr) log->describe(outcome, profile);
          if (lines != nullptr && !outcome.omitted_tools.empty()) {
            lines->post(omitted_tools_report(outcome.omitted_tools));
          }
          if (profile != McpProfile::Standard) {
            reply = render(std::move(outcome), profile);
          } else if (!outcome.cancelled) {
            // Written without the whole response as a value beside it.
            written = write_standard_response(std::move(outcome), "\n");
          }
        }
      }
    }

    if (reply) {
      response.clear();
      write_json(*reply, response);
      response.push_back('\n');
    }
    if (reply || written) {
      if (!write_all(output, written ? *written : response)) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::AuthorityError, os_error_text(error)));
      }
      // One large answer does not stay resident for the rest of the session.
      if (response.capacity() > kKeptResponseBytes) std::string().swap(response);
    }
    if (logged) log->finish();
    begin = next;
    scanned = 0;
  }
}

}  // namespace vk
