#include "transport_stdio/transport_stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "transport_stdio/request_log.hpp"
#include "transport_stdio/standard_profile.hpp"

namespace vk {

Json handle_request(const ToolServer& server, const Json& request) {
  return render_default(dispatch_request(server, request, McpProfile::Default));
}

std::expected<void, ServerError> serve_json_lines(const ToolServer& server, int input, int output, McpProfile profile,
                                                  RequestLog* log) {
  constexpr std::size_t kChunk = 64 * 1024;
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
    // The answer to this line, if it gets one.
    std::optional<Json> reply;
    bool logged = false;  // a request was read and the log has begun its line
    if (!is_valid_utf8(std::string_view(buffer.data() + begin, next - begin))) {
      ServerError unreadable(ServerErrorCode::InvalidGatewayPayload, "stream did not contain valid UTF-8");
      if (profile != McpProfile::Standard) return std::unexpected(std::move(unreadable));
      reply = standard_parse_error_response(unreadable);
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        auto request = parse_json(line);
        if (!request) {
          ServerError malformed(ServerErrorCode::InvalidGatewayPayload, request.error().to_string());
          if (profile != McpProfile::Standard) return std::unexpected(std::move(malformed));
          reply = standard_parse_error_response(malformed);
        } else {
          if (log != nullptr) {
            log->begin();
            logged = true;
          }
          RequestOutcome outcome =
              dispatch_request(server, *request, profile, log != nullptr ? &log->trace() : nullptr);
          if (log != nullptr) log->describe(outcome, profile);
          if (!outcome.omitted_tools.empty()) {
            (void)write_all(STDERR_FILENO, omitted_tools_report(outcome.omitted_tools));
          }
          reply = render(std::move(outcome), profile);
        }
      }
    }

    if (reply) {
      response.clear();
      write_json(*reply, response);
      response.push_back('\n');
      if (!write_all(output, response)) {
        const int error = errno;
        return std::unexpected(ServerError(ServerErrorCode::AuthorityError, os_error_text(error)));
      }
    }
    if (logged) log->finish();
    begin = next;
    scanned = 0;
  }
}

}  // namespace vk
