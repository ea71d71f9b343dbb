// Process entry: command-line dispatch, exit statuses and the report line.
#include <pthread.h>
#include <sys/signalfd.h>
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
#include "common/unique_fd.hpp"
#include "common/version.hpp"
#include "main/config.hpp"
#include "main/startup.hpp"
#include "oauth/resource_server.hpp"
#include "os/child_process.hpp"
#include "os/http_get.hpp"
#include "transport_http/http_server.hpp"
#include "transport_http/passed_socket.hpp"
#include "transport_http/settings.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace {

// How long the end of the process waits for standard error to take
// something: a reader that takes nothing for this long is not waited for.
constexpr std::chrono::milliseconds kStderrStall{1000};

// The process's log lines on standard error, started on first use and never
// stopped: the request log, the tool list's omissions, the HTTP server's and
// start-up's lines. Every writer of log lines is handed this one, so that
// lines never interleave and none waits for a stalled reader.
vk::LogLines& standard_error_lines() noexcept {
  // Never destroyed: its writer may be stuck in a write when the process ends.
  static vk::LogLines* const lines = new (std::nothrow) vk::LogLines(STDERR_FILENO);
  static vk::LogLines none(-1, 0);
  return lines != nullptr ? *lines : none;
}

// Lets the log lines still queued go out before the process ends.
int finish(int status) {
  (void)standard_error_lines().drain(kStderrStall);
  return status;
}

// Writes the one-line report of why the process stops to standard error,
// after the log lines before it, and returns `status` for main to end with.
int report(std::string_view text, int status) {
  (void)standard_error_lines().drain(kStderrStall);
  (void)vk::write_unless_stalled(STDERR_FILENO, vk::report_line(text), kStderrStall);
  return status;
}

// Settles how service runs are contained before anything is served: the
// token file is kept from every run (hidden where namespaces allow, and its
// name taken out of the environment runs inherit).
vk::os::Containment contain_runs(vk::os::Containment wanted, const std::optional<std::string>& token_file) {
  std::vector<std::string> secrets;
  if (token_file && !token_file->empty()) secrets.push_back(*token_file);
  ::unsetenv(std::string(vk::http::kTokenFileVariable).c_str());
  return vk::os::set_up_containment(wanted, secrets);
}

vk::http::BearerRefusal bearer_refusal(vk::oauth::Refusal reason) {
  using vk::http::BearerRefusal;
  using vk::oauth::Refusal;
  switch (reason) {
    case Refusal::Missing: return BearerRefusal::Missing;
    case Refusal::Malformed: return BearerRefusal::Malformed;
    case Refusal::Algorithm: return BearerRefusal::Algorithm;
    case Refusal::UnknownKey: return BearerRefusal::UnknownKey;
    case Refusal::Signature: return BearerRefusal::Signature;
    case Refusal::Issuer: return BearerRefusal::Issuer;
    case Refusal::Audience: return BearerRefusal::Audience;
    case Refusal::Expired: return BearerRefusal::Expired;
    case Refusal::NotYetValid: return BearerRefusal::NotYetValid;
    case Refusal::Scope: return BearerRefusal::Scope;
    case Refusal::KeysUnavailable: return BearerRefusal::KeysUnavailable;
  }
  return BearerRefusal::Malformed;
}

// The HTTP endpoint's view of the authorization server's token checks,
// which `resource` (outliving the server) makes; the keys are fetched once
// now, so that an unreachable server is told before serving starts.
vk::http::BearerAuthorization bearer_authorization(vk::oauth::ResourceServer& resource) {
  resource.prime();
  vk::http::BearerAuthorization bearer;
  using Checked = std::expected<std::string, vk::http::BearerRefused>;
  const auto told = [](std::expected<std::string, vk::oauth::Refused> checked) -> Checked {
    if (checked) return std::move(*checked);
    return std::unexpected(vk::http::BearerRefused{checked.error().status, std::move(checked.error().challenge),
                                                   bearer_refusal(checked.error().reason)});
  };
  bearer.check = [&resource, told](const std::string* authorization) {
    return told(resource.authorize(authorization));
  };
  // On the listener's thread: a check that must wait for the keys waits on a worker instead.
  bearer.check_now = [&resource, told](const std::string* authorization) -> std::optional<Checked> {
    auto checked = resource.authorize_without_waiting(authorization);
    if (!checked) return std::nullopt;
    return told(std::move(*checked));
  };
  bearer.metadata_document = resource.metadata_document();
  bearer.metadata_paths = resource.metadata_paths();
  return bearer;
}

std::string write_failure() {
  return vk::ServerError(vk::ServerErrorCode::OsFailure, vk::os_error_text(errno)).to_string();
}

// A variable's text as a C string: null when it was unset.
const char* text_or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The dispositions the whole process keeps, set before anything else runs.
void set_signal_dispositions() {
  // A client that closes our standard output shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
}

// SIGTERM and SIGINT as a descriptor that turns readable when one comes, for
// the HTTP server to stop on: they are blocked in this thread, and so in every
// thread started from here on. Serving over standard input and output, they
// keep their default and end the process.
std::expected<vk::UniqueFd, vk::ServerError> stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  vk::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals.is_open()) {
    return std::unexpected(vk::ServerError(vk::ServerErrorCode::AuthorityError, vk::os_error_text(errno)));
  }
  return signals;
}

int serve(const vk::StartupVariables& variables) {
  auto choices = vk::serving_choices(variables, standard_error_lines());
  if (!choices) return report(choices.error().to_string(), 1);
  const bool over_http = choices->transport == vk::http::Transport::Http;
  auto& log = choices->log;
  // Over HTTP one run's output is bounded unless the operator lifts the bound.
  vk::semantic_authority::fuseki_backend::BackendDefaults defaults;
  if (over_http) defaults.executor_max_output_bytes = vk::http::kExecutorMaxOutputDefault;
  auto prepared = vk::prepare_server(variables.runtime_manifest, variables.backend, defaults);
  if (!prepared) return report(prepared.error().report, 1);
  if (over_http) {
    // A socket the service manager passed is served on instead of binding
    // one; its variables are not handed on to service runs.
    auto passed = vk::http::passed_listening_socket(text_or_null(variables.listen_pid),
                                                    text_or_null(variables.listen_fds), ::getpid());
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    if (!passed) return report(passed.error().to_string(), 1);
    auto settings = vk::http::http_settings_from_variables(prepared->gateway_host.value_or(""), variables.http,
                                                           passed->has_value());
    if (!settings) return report(settings.error().to_string(), 1);
    if (passed->has_value()) {
      settings->host = (*passed)->host;
      settings->listen_descriptor = (*passed)->listener.get();
    }
    // Tokens of the operator's authorization server are judged beside the static ones.
    std::optional<vk::oauth::ResourceServer> resource;
    if (choices->oauth) {
      resource.emplace(
          *choices->oauth, [](const std::string& url) { return vk::os::http_get({.url = url}); },
          [](std::string line) { standard_error_lines().post(std::move(line)); });
      settings->bearer = bearer_authorization(*resource);
    }
    const auto in_force = vk::os::containment_name(contain_runs(choices->containment, variables.http.token_file));
    standard_error_lines().post("service runs contained by " + std::string(in_force) + "\n");
    const auto signals = stop_signals();
    if (!signals) return report(signals.error().to_string(), 1);
    const vk::http::HttpControl control{
        .stop_fd = signals->get(), .on_listening = {}, .log_lines = &standard_error_lines()};
    auto served = vk::http::serve_http(*prepared->server, *settings,
                                       log.has_value() ? std::optional(in_force) : std::nullopt, control);
    if (!served) return report(served.error().to_string(), 1);
    return finish(0);
  }
  const auto in_force = vk::os::containment_name(contain_runs(choices->containment, variables.http.token_file));
  if (log.has_value()) log->set_containment(in_force);
  auto served = vk::serve_json_lines(*prepared->server, STDIN_FILENO, STDOUT_FILENO, choices->profile,
                                     log.has_value() ? &*log : nullptr, &standard_error_lines());
  if (!served) return report(served.error().to_string(), 1);
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  set_signal_dispositions();

  try {
    const vk::StartupVariables variables = vk::read_startup_variables();
    if (argc > 1) {
      // Arguments are raw bytes: an exact byte match or nothing.
      const std::string_view option(argv[1]);
      if (argc == 2 && option == "--version") {
        const std::string line = std::string(vk::kProgramName) + ' ' + std::string(vk::kProgramVersion) + '\n';
        if (!vk::write_all(STDOUT_FILENO, line)) return report(write_failure(), 1);
        return 0;
      }
      if (argc == 2 && option == "--installed-runtime") {
        const auto line = vk::installed_runtime_report(variables.runtime_manifest);
        if (!line) return report(line.error().report, 1);
        if (!vk::write_all(STDOUT_FILENO, *line)) return report(write_failure(), 1);
        return 0;
      }
      return report("unknown argument", 2);
    }
    return serve(variables);
  } catch (const std::bad_alloc&) {
    // Out of memory outside any request being answered (reading a line, say):
    // what was held is released by now, so the report can still be written.
    return report(vk::ServerError(vk::ServerErrorCode::OsFailure, vk::os_error_text(ENOMEM)).to_string(), 1);
  }
}
