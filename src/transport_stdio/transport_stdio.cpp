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

}  // namespace

std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output, McpProfile profile,
                                                  RequestLog* log, LogLines* lines) {
  std::string buffer;       // bytes read; [begin, size) not yet consumed
  std::size_t begin = 0;
  std::size_t scanned = 0;  // bytes from `begin` known to hold no line feed
  std::string response;      // storage for the next answer
  bool at_eof = false;
  ParsedAhead ahead;

  while (true) {
    const auto newline = buffer.find('\n', begin + scanned);
    if (newline == std::string::npos && !at_eof) {
      buffer.erase(0, begin);
      // Every complete line has had its turn: nothing read ahead is left.
      ahead.lines.clear();
      ahead.searched = ahead.searched > begin ? ahead.searched - begin : 0;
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
    // The answer to a line that is not read as a request, if it gets one.
    std::optional<Json> reply;
    if (!is_valid_utf8(std::string_view(buffer.data() + begin, next - begin))) {
      ServerError unreadable(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8");
      if (profile != McpProfile::Standard) return std::unexpected(std::move(unreadable));
      reply = standard_parse_error_response(unreadable);
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        std::optional<Request> request;
        std::expected<void, JsonError> read;
        try {
          // A line the read-ahead parsed already is not parsed again.
          while (!ahead.lines.empty() && ahead.lines.front().first < begin) ahead.lines.pop_front();
          if (!ahead.lines.empty() && ahead.lines.front().first == begin) {
            Json parsed = std::move(ahead.lines.front().second);
            ahead.lines.pop_front();
            request = read_request(std::move(parsed));
          } else if (auto parsed = parse_json(line)) {
            request = read_request(std::move(*parsed));
          } else {
            read = std::unexpected(std::move(parsed).error());
          }
        } catch (const std::bad_alloc&) {
          // What the reader had built is let go by now; without the standard
          // profile, main reports the failure.
          if (profile != McpProfile::Standard) throw;
          request.reset();
          RequestOutcome out_of_memory;
          out_of_memory.answer = std::unexpected(
              RequestFailure{FailureKind::Internal, ServerError(ServerErrorCode::OsFailure, os_error_text(ENOMEM))});
          reply = render(std::move(out_of_memory), profile);
        }
        if (reply) {
          // Memory ran out while reading: answered above.
        } else if (!read) {
          ServerError malformed(ServerErrorCode::InvalidGatewayPayload, read.error().to_string());
          if (profile != McpProfile::Standard) return std::unexpected(std::move(malformed));
          reply = standard_parse_error_response(malformed);
        } else {
          const auto run = [&](Request read_one, semantic_authority::RequestTrace* trace) {
            return run_request(server, std::move(read_one), profile, trace, input, buffer, at_eof, next, ahead);
          };
          const auto deliver = [&](ServedAnswer answer) -> std::expected<std::optional<int>, ServerError> {
            if (!answer.text) return std::nullopt;
            if (!write_all(output, *answer.text)) {
              const int error = errno;
              return std::unexpected(ServerError(ServerErrorCode::OsFailure, os_error_text(error)));
            }
            // The storage serves the next answer, unless one large answer
            // would stay resident for the rest of the session.
            if (answer.text->capacity() <= kKeptResponseBytes) response = std::move(*answer.text);
            return std::nullopt;
          };
          auto served = serve_message(std::move(*request), profile, log, lines, run, "\n", deliver,
                                      std::exchange(response, std::string()));
          if (!served) return std::unexpected(std::move(served).error());
        }
      }
    }

    if (reply) {
      response.clear();
      write_json(*reply, response);
      response.push_back('\n');
      if (!write_all(output, response)) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::OsFailure, os_error_text(error)));
      }
      if (response.capacity() > kKeptResponseBytes) std::string().swap(response);
    }
    begin = next;
    scanned = 0;
  }
}

}  // namespace vk
