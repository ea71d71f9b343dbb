#include "transport_http/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/try.hpp"

namespace vk::http {
namespace {

ServerError ineligible(std::string message) {
  return ServerError(ServerErrorCode::StdioGatewayIneligible, std::move(message));
}

const char* variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// The integer in `name` from `low` to `high`, `fallback` when unset or empty.
std::expected<std::size_t, ServerError> integer_variable(std::string_view name, std::size_t low, std::size_t high,
                                                         std::size_t fallback) {
  const char* value = variable(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const bool digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || error != std::errc{} || end != text.data() + text.size() || number < low || number > high) {
    return std::unexpected(ineligible(std::string(name) + " must be an integer from " + std::to_string(low) + " to " +
                                      std::to_string(high)));
  }
  return number;
}

// Whether `text` holds a space or an ASCII control character.
bool has_space_or_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// The comma-separated list in `name`, each entry trimmed and in lower case;
// an entry with white space or control characters inside is refused.
std::expected<std::vector<std::string>, ServerError> list_variable(std::string_view name) {
  std::vector<std::string> entries;
  const char* value = variable(name);
  if (value == nullptr) return entries;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim_white_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (has_space_or_control(entry)) {
      return std::unexpected(
          ineligible(std::string(name) + " must be a comma-separated list without spaces inside entries"));
    }
    entries.push_back(ascii_lowercase(entry));
  }
  return entries;
}

// The tokens of the file `name` names: one per line, blank lines skipped. The
// file must be a regular file that neither its group nor others may read.
std::expected<std::vector<std::string>, ServerError> tokens_from_file(std::string_view name) {
  std::vector<std::string> tokens;
  const char* path = variable(name);
  if (path == nullptr || *path == '\0') return tokens;
  const std::string prefix = std::string(name) + " ";
  struct stat status {};
  if (::stat(path, &status) != 0)
    return std::unexpected(ineligible(prefix + "cannot be read: " + os_error_text(errno)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(ineligible(prefix + "must name a regular file"));
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(ineligible(prefix + "must not be readable or writable by group or others"));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(ineligible(prefix + "cannot be read: " + os_error_text(errno)));
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view token = trim_white_space(line);
    if (token.empty()) continue;
    if (has_space_or_control(token)) {
      return std::unexpected(ineligible(prefix + "holds a token with white space or control characters"));
    }
    tokens.emplace_back(token);
  }
  if (file.bad()) return std::unexpected(ineligible(prefix + "cannot be read"));
  if (tokens.empty()) return std::unexpected(ineligible(prefix + "holds no token"));
  return tokens;
}

// The switch in `name`: "on", or "off", unset or empty.
std::expected<bool, ServerError> switch_variable(std::string_view name) {
  const char* value = variable(name);
  if (value == nullptr || *value == '\0' || std::string_view(value) == "off") return false;
  if (std::string_view(value) == "on") return true;
  return std::unexpected(ineligible(std::string(name) + R"( must be "on", "off" or unset)"));
}

std::size_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace

std::expected<Transport, ServerError> transport_from_text(const char* value) {
  if (value == nullptr || *value == '\0' || std::string_view(value) == "stdio") return Transport::Stdio;
  if (std::string_view(value) == "http") return Transport::Http;
  return std::unexpected(ineligible(std::string(kTransportVariable) + R"( must be "http", "stdio" or unset)"));
}

std::expected<Transport, ServerError> transport_from_environment() {
  return transport_from_text(variable(kTransportVariable));
}

std::expected<HttpSettings, ServerError> http_settings_from_environment(std::string_view host, bool socket_passed) {
  if (host.empty()) {
    return std::unexpected(ineligible("serving over HTTP needs public_gateway.bind in the runtime manifest"));
  }
  HttpSettings settings;
  settings.host = std::string(host);
  // A passed socket has its port already; the variable then goes unread.
  const char* port = socket_passed ? "0" : variable("VELLUMARK_HTTP_PORT");
  if (port == nullptr || *port == '\0') {
    return std::unexpected(ineligible("VELLUMARK_HTTP_PORT must be set to a port from 0 to 65535"));
  }
  if (!socket_passed) {
    settings.port = static_cast<unsigned>(VK_TRY(integer_variable("VELLUMARK_HTTP_PORT", 0, 65535, 0)));
  }
  settings.workers = VK_TRY(integer_variable("VELLUMARK_HTTP_WORKERS", 1, 1024, online_processors()));
  settings.queue = VK_TRY(integer_variable("VELLUMARK_HTTP_QUEUE", 0, 65536, 64));
  settings.max_body_bytes =
      VK_TRY(integer_variable("VELLUMARK_HTTP_MAX_BODY_BYTES", 1, std::size_t{1} << 30, std::size_t{4} << 20));
  settings.max_connections = VK_TRY(integer_variable("VELLUMARK_HTTP_MAX_CONNECTIONS", 1, 65536, 256));
  settings.max_connections_per_address =
      VK_TRY(integer_variable("VELLUMARK_HTTP_MAX_CONNECTIONS_PER_ADDRESS", 0, 65536, 0));
  settings.max_buffered_bytes =
      VK_TRY(integer_variable("VELLUMARK_HTTP_MAX_BUFFERED_BYTES", 1, std::size_t{1} << 40, std::size_t{64} << 20));
  settings.idle = std::chrono::seconds(VK_TRY(integer_variable("VELLUMARK_HTTP_IDLE_SECONDS", 1, 86400, 30)));
  settings.header = std::chrono::seconds(VK_TRY(integer_variable("VELLUMARK_HTTP_HEADER_SECONDS", 1, 86400, 10)));
  settings.shutdown = std::chrono::seconds(VK_TRY(integer_variable("VELLUMARK_HTTP_SHUTDOWN_SECONDS", 0, 86400, 10)));
  settings.allowed_origins = VK_TRY(list_variable("VELLUMARK_HTTP_ALLOWED_ORIGINS"));
  settings.allowed_hosts = VK_TRY(list_variable("VELLUMARK_HTTP_ALLOWED_HOSTS"));
  settings.tokens = VK_TRY(tokens_from_file("VELLUMARK_HTTP_TOKEN_FILE"));
  settings.metrics = VK_TRY(switch_variable("VELLUMARK_HTTP_METRICS"));
  return settings;
}

}  // namespace vk::http
