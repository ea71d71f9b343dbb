/*
 * Turns the texts of the HTTP variables into HttpSettings, checking each one against a range or a
 * shape and refusing with StdioGatewayIneligible plus a message naming the variable.
 * http_settings_from_variables first requires a host, then read_sizes and read_times_and_peers
 * fill the struct in that order. VK_TRY returns the first refusal, so once one variable fails, the
 * later ones go unchecked. Unset or empty numbers take a fallback, except the port, which must be
 * set unless a socket was passed. The token file is opened, checked and read during this pass, so
 * a bad file stops start-up.
 */
#include "transport_http/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/try.hpp"

namespace vk::http {
namespace {

// Every refusal in this file carries this one code, and only the message differs, so the message
// is what tells the operator which variable was wrong.
ServerError ineligible(std::string message) {
  return ServerError(ServerErrorCode::StdioGatewayIneligible, std::move(message));
}

// The integer `value` of variable `name`, from `low` to `high`; `fallback`
// when unset or empty.
std::expected<std::size_t, ServerError> integer_variable(std::string_view name, const std::optional<std::string>& value,
                                                         std::size_t low, std::size_t high, std::size_t fallback) {
  // Only the fallback skips the range check: a value that is set, even "0", must pass it.
  if (!value || value->empty()) return fallback;
  const std::string_view text(*value);
  std::size_t number = 0;
  // from_chars does not skip white space and reports overflow as an error. A value too large for
  // size_t is therefore refused rather than wrapped.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const bool digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  // The digit scan refuses signs and any other byte, and the range check does the rest. For
  // example, "080" passes as 80, while port "65536" parses but exceeds 65535 and is refused.
  if (!digits || error != std::errc{} || end != text.data() + text.size() || number < low || number > high) {
    return std::unexpected(ineligible(std::string(name) + " must be an integer from " + std::to_string(low) + " to " +
                                      std::to_string(high)));
  }
  return number;
}

// Whether `text` holds a space or an ASCII control character.
bool has_space_or_control(std::string_view text) {
  // Bytes up to 0x20 cover space, tab, CR, LF and NUL, and 0x7f is DEL. Bytes of 0x80 and above
  // pass, because the cast makes them larger than a space.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// The comma-separated list `value` of variable `name`, each entry trimmed and
// in lower case; an entry with white space or control characters inside is
// refused.
std::expected<std::vector<std::string>, ServerError> list_variable(std::string_view name,
                                                                   const std::optional<std::string>& value) {
  // Unset and empty both give an empty list, since the loop never runs on empty text.
  std::vector<std::string> entries;
  if (!value) return entries;
  std::string_view rest(*value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim_white_space(rest.substr(0, comma));
    // With no comma left, rest becomes empty and the loop ends after this entry, so a trailing
    // comma is harmless.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty entries are skipped. For example, "Example.com, ,b.org" gives ["example.com",
    // "b.org"].
    if (entry.empty()) continue;
    if (has_space_or_control(entry)) {
      return std::unexpected(
          ineligible(std::string(name) + " must be a comma-separated list without spaces inside entries"));
    }
    entries.push_back(ascii_lowercase(entry));
  }
  return entries;
}

// The tokens of the file `value` of variable `name` names: one per line,
// blank lines skipped. The file must be a regular file that neither its group
// nor others may read.
std::expected<std::vector<std::string>, ServerError> tokens_from_file(std::string_view name,
                                                                      const std::optional<std::string>& value) {
  std::vector<std::string> tokens;
  if (!value || value->empty()) return tokens;
  const char* path = value->c_str();
  const std::string prefix = std::string(name) + " ";
  // stat follows a symbolic link, so the checks below apply to the file it points at.
  struct stat status {};
  if (::stat(path, &status) != 0)
    return std::unexpected(ineligible(prefix + "cannot be read: " + os_error_text(errno)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(ineligible(prefix + "must name a regular file"));
  // Any group or other permission bit refuses the file. For example, mode 0640 is refused and 0600
  // passes.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(ineligible(prefix + "must not be readable or writable by group or others"));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(ineligible(prefix + "cannot be read: " + os_error_text(errno)));
  std::string line;
  while (std::getline(file, line)) {
    // Strips one trailing CR, so files with CRLF line ends give the same tokens.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view token = trim_white_space(line);
    if (token.empty()) continue;
    if (has_space_or_control(token)) {
      return std::unexpected(ineligible(prefix + "holds a token with white space or control characters"));
    }
    tokens.emplace_back(token);
  }
  // Reaching end of file ends getline normally; only bad() marks a read error.
  if (file.bad()) return std::unexpected(ineligible(prefix + "cannot be read"));
  // A named file with no token is refused. Otherwise it would yield an empty list, which the
  // settings read as no token needed at all.
  if (tokens.empty()) return std::unexpected(ineligible(prefix + "holds no token"));
  return tokens;
}

// The switch in `name`: "on", or "off", unset or empty.
std::expected<bool, ServerError> switch_variable(std::string_view name, const std::optional<std::string>& value) {
  // The comparison is exact and case-sensitive: "ON" or "true" is refused.
  if (!value || value->empty() || *value == "off") return false;
  if (*value == "on") return true;
  return std::unexpected(ineligible(std::string(name) + R"( must be "on", "off" or unset)"));
}

std::size_t online_processors() {
  // sysconf returns -1 when the count is unavailable, and the worker default then falls back to 1.
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace

std::expected<Transport, ServerError> transport_from_text(std::optional<std::string_view> value) {
  // Unset, empty and "stdio" all give Stdio, so HTTP is only served when asked for by name.
  if (!value || value->empty() || *value == "stdio") return Transport::Stdio;
  if (*value == "http") return Transport::Http;
  return std::unexpected(ineligible(std::string(kTransportVariable) + R"( must be "http", "stdio" or unset)"));
}

namespace {

// The port (unless a socket was passed), workers, queue and the byte and connection bounds.
std::expected<void, ServerError> read_sizes(const HttpVariables& texts, bool socket_passed, HttpSettings& settings) {
  // A passed socket has its port already; the variable then goes unread.
  if (!socket_passed) {
    // The port has no fallback: unset or empty is refused, so the 0 passed as fallback below is
    // never used. An explicit "0" is accepted.
    if (!texts.port || texts.port->empty()) {
      return std::unexpected(ineligible(std::string(kPortVariable) + " must be set to a port from 0 to 65535"));
    }
    settings.port = static_cast<unsigned>(VK_TRY(integer_variable(kPortVariable, texts.port, 0, 65535, 0)));
  }
  // The default is the number of online processors, which is returned as is because fallbacks skip
  // the range check.
  settings.workers = VK_TRY(integer_variable(kWorkersVariable, texts.workers, 1, 1024, online_processors()));
  settings.queue = VK_TRY(integer_variable(kQueueVariable, texts.queue, 0, 65536, 64));
  // The bound is 1 GiB (1 << 30), and the default is 4 MiB (4 << 20).
  settings.max_body_bytes = VK_TRY(
      integer_variable(kMaxBodyBytesVariable, texts.max_body_bytes, 1, std::size_t{1} << 30, std::size_t{4} << 20));
  settings.max_connections = VK_TRY(integer_variable(kMaxConnectionsVariable, texts.max_connections, 1, 65536, 256));
  // The default 0 means connections from one address are not bounded.
  settings.max_connections_per_address =
      VK_TRY(integer_variable(kMaxConnectionsPerAddressVariable, texts.max_connections_per_address, 0, 65536, 0));
  // The bound is 1 TiB (1 << 40), and the default is 64 MiB (64 << 20).
  settings.max_buffered_bytes = VK_TRY(integer_variable(kMaxBufferedBytesVariable, texts.max_buffered_bytes, 1,
                                                        std::size_t{1} << 40, std::size_t{64} << 20));
  return {};
}

// The time bounds, the origins and hosts served, the tokens and the metrics switch.
std::expected<void, ServerError> read_times_and_peers(const HttpVariables& texts, HttpSettings& settings) {
  // Idle and header bounds range from 1 to 86400 seconds, one day. Only the shutdown grace below
  // may be 0.
  settings.idle =
      std::chrono::seconds(VK_TRY(integer_variable(kIdleSecondsVariable, texts.idle_seconds, 1, 86400, 30)));
  settings.header =
      std::chrono::seconds(VK_TRY(integer_variable(kHeaderSecondsVariable, texts.header_seconds, 1, 86400, 10)));
  settings.shutdown =
      std::chrono::seconds(VK_TRY(integer_variable(kShutdownSecondsVariable, texts.shutdown_seconds, 0, 86400, 10)));
  settings.allowed_origins = VK_TRY(list_variable(kAllowedOriginsVariable, texts.allowed_origins));
  settings.allowed_hosts = VK_TRY(list_variable(kAllowedHostsVariable, texts.allowed_hosts));
  // Reading the token file here means its permissions and contents are checked before any
  // connection is served.
  settings.tokens = VK_TRY(tokens_from_file(kTokenFileVariable, texts.token_file));
  settings.metrics = VK_TRY(switch_variable(kMetricsVariable, texts.metrics));
  return {};
}

}  // namespace

std::expected<HttpSettings, ServerError> http_settings_from_variables(std::string_view host, const HttpVariables& texts,
                                                                      bool socket_passed) {
  // An empty host is refused before any variable is read, so this message comes first whatever
  // else is wrong.
  if (host.empty()) {
    return std::unexpected(ineligible("serving over HTTP needs public_gateway.bind in the runtime manifest"));
  }
  HttpSettings settings;
  settings.host = std::string(host);
  // Sizes are read before times and peers, so a bad port is reported ahead of a bad origin list.
  VK_TRY(read_sizes(texts, socket_passed, settings));
  VK_TRY(read_times_and_peers(texts, settings));
  return settings;
}

}  // namespace vk::http
