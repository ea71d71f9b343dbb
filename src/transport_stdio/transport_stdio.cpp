#include "transport_stdio/transport_stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>
#include <string_view>

#include "common/io.hpp"
#include "common/log_lines.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "mcp/cancellation.hpp"
#include "mcp/render_standard.hpp"
#include "mcp/served_message.hpp"

namespace vk {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A response buffer larger than this is let go once written, not kept for the next.
constexpr std::size_t kKeptResponseBytes = 1024 * 1024;
// How much input may wait behind a running request: beyond it nothing more is
// read until the request is done, so a client cannot grow our memory by
// sending while a call runs.
constexpr std::size_t kReadAheadLimit = 8 * 1024 * 1024;

// What the read-ahead has looked at, across requests: the lines that may
// cancel a request, parsed (by where they begin in the buffer) and kept for
// their turn, and where the lines not yet looked at begin. Each line is
// looked at and parsed once.
struct ParsedAhead {
  std::deque<std::pair<std::size_t, Json>> lines;
  std::size_t searched = 0;
};

// Reads the input ahead while one request runs, keeping every line for its
// turn, and watches the lines for that request's cancellation.
class ReadAhead {
 public:
  ReadAhead(int input, std::string& buffer, bool& at_eof, std::size_t from, const Json& id, ParsedAhead& parsed)
      : input_(input), buffer_(buffer), at_eof_(at_eof), from_(from), id_(id), parsed_(parsed) {
    parsed_.searched = std::max(parsed_.searched, from);
  }

  // Whether a complete line already read cancels the request.
  bool cancelled() {
    // Lines parsed while an earlier request ran.
    for (; looked_at_ < parsed_.lines.size(); ++looked_at_) {
      if (cancels(parsed_.lines[looked_at_].second, id_)) return true;
    }
    std::size_t& searched = parsed_.searched;
    for (std::size_t newline; (newline = buffer_.find('\n', searched)) != std::string::npos;) {
      const std::string_view queued(buffer_.data() + searched, newline - searched);
      const std::size_t line = searched;
      searched = newline + 1;
      if (queued.find(kCancelledMethod) == std::string_view::npos) continue;
      auto message = parse_json(queued);
      if (!message) continue;
      parsed_.lines.emplace_back(line, std::move(*message));
      ++looked_at_;
      if (cancels(parsed_.lines.back().second, id_)) return true;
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
  std::size_t from_;  // where the waiting lines begin
  const Json& id_;
  ParsedAhead& parsed_;
  std::size_t looked_at_ = 0;  // parsed lines already held against the request
};

// Runs one request. In the standard profile a request with an id can be
// cancelled: the input is read ahead while it runs, and a cancellation found
// there (or already read) stops it and leaves it unanswered.
RequestOutcome run_request(const ToolServer& server, Request request, McpProfile profile,
                           semantic_authority::RequestTrace* trace, int input, std::string& buffer, bool& at_eof,
                           std::size_t next, ParsedAhead& parsed) {
  if (profile != McpProfile::Standard || request.notification) {
    return dispatch_request(server, std::move(request), profile, trace);
  }
  const Json id = request.id;
  ReadAhead ahead(input, buffer, at_eof, next, id, parsed);
  RequestOutcome outcome;
  if (ahead.cancelled()) {
    outcome.id = id;
    outcome.method = std::move(request.method_name);
  } else {
    bool cancelled = false;
    const CancelWatch watch{input, [&] {
                              const CancelState state = ahead.poll();
                              if (state == CancelState::Cancelled) cancelled = true;
                              return state;
                            }};
    outcome = dispatch_request(server, std::move(request), profile, trace, &watch);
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

// The line loop's state: the bytes read and not yet consumed, the storage
// the next answer is written into, and what the read-ahead parsed already.
class LineLoop {
 public:
  LineLoop(const ToolServer& server, int input, int output, McpProfile profile, RequestLog* log, LogLines* lines)
      : server_(server), input_(input), output_(output), profile_(profile), log_(log), lines_(lines) {}

  std::expected<void, ServerError> run() {
    while (true) {
      const auto newline = buffer_.find('\n', begin_ + scanned_);
      if (newline == std::string::npos && !at_eof_) {
        VK_TRY(read_more());
        continue;
      }
      // A last line without a line feed is still a line.
      const std::size_t line_end = newline == std::string::npos ? buffer_.size() : newline;
      if (line_end == begin_ && newline == std::string::npos) return {};
      const std::size_t next = newline == std::string::npos ? buffer_.size() : newline + 1;
      VK_TRY(serve_line(line_end, next));
      begin_ = next;
      scanned_ = 0;
    }
  }

 private:
  // Reads the next chunk after letting go of the consumed bytes.
  std::expected<void, ServerError> read_more() {
    buffer_.erase(0, begin_);
    // Every complete line has had its turn: nothing read ahead is left.
    ahead_.lines.clear();
    ahead_.searched = ahead_.searched > begin_ ? ahead_.searched - begin_ : 0;
    begin_ = 0;
    scanned_ = buffer_.size();
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    const ssize_t n = retry_on_interrupt([&] { return ::read(input_, buffer_.data() + old_size, kChunk); });
    if (n < 0) {
      const int error = errno;
      return std::unexpected(ServerError(ServerErrorCode::InvalidGatewayPayload, os_error_text(error)));
    }
    buffer_.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) at_eof_ = true;
    return {};
  }

  // Serves the line [begin_, line_end); `next` is where the line after it starts.
  std::expected<void, ServerError> serve_line(std::size_t line_end, std::size_t next) {
    std::string_view line(buffer_.data() + begin_, line_end - begin_);
    if (!is_valid_utf8(std::string_view(buffer_.data() + begin_, next - begin_))) {
      ServerError unreadable(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8");
      if (profile_ != McpProfile::Standard) return std::unexpected(std::move(unreadable));
      return write_reply(standard_parse_error_response(unreadable));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) return {};
    std::expected<Request, JsonError> request = std::unexpected(JsonError{});
    try {
      request = read_line(line);
    } catch (const std::bad_alloc&) {
      // What the reader had built is let go by now; without the standard
      // profile, main reports the failure.
      if (profile_ != McpProfile::Standard) throw;
      RequestOutcome out_of_memory;
      out_of_memory.answer = std::unexpected(
          RequestFailure{FailureKind::Internal, ServerError(ServerErrorCode::OsFailure, os_error_text(ENOMEM))});
      return write_reply(*render(std::move(out_of_memory), profile_));
    }
    if (!request) {
      ServerError malformed(ServerErrorCode::InvalidGatewayPayload, request.error().to_string());
      if (profile_ != McpProfile::Standard) return std::unexpected(std::move(malformed));
      return write_reply(standard_parse_error_response(malformed));
    }
    return serve_request(std::move(*request), next);
  }

  // The request on `line`; a line the read-ahead parsed already is not parsed again.
  std::expected<Request, JsonError> read_line(std::string_view line) {
    while (!ahead_.lines.empty() && ahead_.lines.front().first < begin_) ahead_.lines.pop_front();
    if (!ahead_.lines.empty() && ahead_.lines.front().first == begin_) {
      Json parsed = std::move(ahead_.lines.front().second);
      ahead_.lines.pop_front();
      return read_request(std::move(parsed));
    }
    auto parsed = parse_json(line);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    return read_request(std::move(*parsed));
  }

  std::expected<void, ServerError> serve_request(Request request, std::size_t next) {
    const auto run = [&](Request read_one, semantic_authority::RequestTrace* trace) {
      return run_request(server_, std::move(read_one), profile_, trace, input_, buffer_, at_eof_, next, ahead_);
    };
    const auto deliver = [&](ServedAnswer answer) -> std::expected<std::optional<int>, ServerError> {
      if (!answer.text) return std::nullopt;
      if (!write_all(output_, *answer.text)) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::OsFailure, os_error_text(error)));
      }
      // The storage serves the next answer, unless one large answer would
      // stay resident for the rest of the session.
      if (answer.text->capacity() <= kKeptResponseBytes) response_ = std::move(*answer.text);
      return std::nullopt;
    };
    return serve_message(std::move(request), profile_, log_, lines_, run, "\n", deliver,
                         std::exchange(response_, std::string()));
  }

  // Writes the answer to a line that was not read as a request.
  std::expected<void, ServerError> write_reply(const Json& reply) {
    response_.clear();
    write_json(reply, response_);
    response_.push_back('\n');
    if (!write_all(output_, response_)) {
      const int error = errno;
      return std::unexpected(ServerError(ServerErrorCode::OsFailure, os_error_text(error)));
    }
    if (response_.capacity() > kKeptResponseBytes) std::string().swap(response_);
    return {};
  }

  const ToolServer& server_;
  const int input_;
  const int output_;
  const McpProfile profile_;
  RequestLog* const log_;
  LogLines* const lines_;
  std::string buffer_;  // bytes read; [begin_, size) not yet consumed
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;  // bytes from `begin_` known to hold no line feed
  std::string response_;     // storage for the next answer
  bool at_eof_ = false;
  ParsedAhead ahead_;
};

}  // namespace

std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output, McpProfile profile,
                                                  RequestLog* log, LogLines* lines) {
  return LineLoop(server, input, output, profile, log, lines).run();
}

}  // namespace vk
