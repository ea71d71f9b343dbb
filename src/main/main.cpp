// Process entry: command-line dispatch, exit statuses and the report line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/log_lines.hpp"
#include "common/os_error.hpp"
#include "common/version.hpp"
#include "main/startup.hpp"
#include "os/child_process.hpp"
#include "transport_http/http_server.hpp"
#include "transport_http/passed_socket.hpp"
#include "transport_http/settings.hpp"
#include "mcp/request_log.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace {

// How long the end of the process waits for standard error to take
// something: a reader that takes nothing for this long is not waited for.
constexpr std::chrono::milliseconds kStderrStall{1000};

// Lets the log lines still queued go out before the process ends.
int finish(int status) {
  (void)vk::standard_error_lines().drain(kStderrStall);
  return status;
}

// Writes the one-line report of why the process stops to standard error,
// after the log lines before it, and returns `status` for main to end with.
int report(std::string_view text, int status) {
  (void)vk::standard_error_lines().drain(kStderrStall);
  (void)vk::write_unless_stalled(STDERR_FILENO, vk::report_line(text), kStderrStall);
  return status;
}

// The variable that chooses how service runs are contained.
constexpr const char* kContainmentVariable = "VELLUMARK_EXECUTOR_CONTAINMENT";
// The server's secrets that a variable names; no service run may learn them.
constexpr const char* kTokenFileVariable = "VELLUMARK_HTTP_TOKEN_FILE";

// The containment VELLUMARK_EXECUTOR_CONTAINMENT asks for: namespaces when
// unset or empty.
std::expected<vk::os::Containment, vk::ServerError> wanted_containment() {
  const char* value = std::getenv(kContainmentVariable);
  if (value == nullptr || *value == '\0') return vk::os::Containment::Namespace;
  if (const auto named = vk::os::containment_from_name(value)) return *named;
  return std::unexpected(
      vk::ServerError(vk::ServerErrorCode::StdioGatewayIneligible,
                      std::string(kContainmentVariable) + R"( must be "namespace", "tracked" or unset)"));
}

// Settles how service runs are contained before anything is served: the
// token file is kept from every run (hidden where namespaces allow, and its
// name taken out of the environment runs inherit).
vk::os::Containment contain_runs(vk::os::Containment wanted) {
  std::vector<std::string> secrets;
  if (const char* token_file = std::getenv(kTokenFileVariable); token_file != nullptr && *token_file != '\0') {
    secrets.emplace_back(token_file);
  }
  ::unsetenv(kTokenFileVariable);
  return vk::os::set_up_containment(wanted, secrets);
}

std::string write_failure() {
  return vk::ServerError(vk::ServerErrorCode::AuthorityError, vk::os_error_text(errno)).to_string();
}

int serve() {
  const auto transport = vk::http::transport_from_environment();
  if (!transport) return report(transport.error().to_string(), 1);
  const bool over_http = *transport == vk::http::Transport::Http;
  // Over HTTP the profile is always the standard one.
  const auto profile = over_http ? vk::McpProfile::Standard : vk::mcp_profile_from_environment();
  if (!profile) return report(profile.error().to_string(), 1);
  auto log = vk::RequestLog::from_environment(vk::standard_error_lines());
  if (!log) return report(log.error().to_string(), 1);
  const auto containment = wanted_containment();
  if (!containment) return report(containment.error().to_string(), 1);
  // Over HTTP one run's output is bounded unless the operator lifts the bound.
  vk::semantic_authority::fuseki_backend::BackendDefaults defaults;
  if (over_http) defaults.executor_max_output_bytes = vk::http::kExecutorMaxOutputDefault;
  auto prepared = vk::prepare_server(defaults);
  if (!prepared) return report(prepared.error().report, 1);
  if (over_http) {
    // A socket the service manager passed is served on instead of binding
    // one; its variables are not handed on to service runs.
    auto passed = vk::http::passed_listening_socket(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    if (!passed) return report(passed.error().to_string(), 1);
    auto settings = vk::http::http_settings_from_environment(prepared->gateway_host.value_or(""), passed->has_value());
    if (!settings) return report(settings.error().to_string(), 1);
    if (passed->has_value()) {
      settings->host = (*passed)->host;
      settings->listen_descriptor = (*passed)->listener.get();
    }
    const auto in_force = vk::os::containment_name(contain_runs(*containment));
    vk::standard_error_lines().post("service runs contained by " + std::string(in_force) + "\n");
    auto served =
        vk::http::serve_http(*prepared->server, *settings, log->has_value() ? std::optional(in_force) : std::nullopt);
    if (!served) return report(served.error().to_string(), 1);
    return finish(0);
  }
  const auto in_force = vk::os::containment_name(contain_runs(*containment));
  if (log->has_value()) (*log)->set_containment(in_force);
  auto served = vk::serve_json_lines(*prepared->server, STDIN_FILENO, STDOUT_FILENO, *profile,
                                     log->has_value() ? &**log : nullptr);
  if (!served) return report(served.error().to_string(), 1);
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes our standard output shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    if (argc > 1) {
      // Arguments are raw bytes: an exact byte match or nothing.
      const std::string_view option(argv[1]);
      if (argc == 2 && option == "--version") {
        const std::string line = std::string(vk::kProgramName) + ' ' + std::string(vk::kProgramVersion) + '\n';
        if (!vk::write_all(STDOUT_FILENO, line)) return report(write_failure(), 1);
        return 0;
      }
      if (argc == 2 && option == "--installed-runtime") {
        const auto line = vk::installed_runtime_report();
        if (!line) return report(line.error().report, 1);
        if (!vk::write_all(STDOUT_FILENO, *line)) return report(write_failure(), 1);
        return 0;
      }
      return report("unknown argument", 2);
    }
    return serve();
  } catch (const std::bad_alloc&) {
    // Out of memory outside any request being answered (reading a line, say):
    // what was held is released by now, so the report can still be written.
    return report(vk::ServerError(vk::ServerErrorCode::AuthorityError, vk::os_error_text(ENOMEM)).to_string(), 1);
  }
}
