// Process entry: command-line dispatch, exit statuses and the report line.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/version.hpp"
#include "main/startup.hpp"
#include "transport_stdio/request_log.hpp"
#include "transport_stdio/transport_stdio.hpp"

int main(int argc, char** argv) {
  // A client that closes our standard output shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc > 1) {
    // Arguments are raw bytes: an exact byte match or nothing.
    const std::string_view option(argv[1]);
    if (argc == 2 && option == "--version") {
      const std::string line = std::string(vk::kProgramName) + ' ' + std::string(vk::kProgramVersion) + '\n';
      if (!vk::write_all(STDOUT_FILENO, line)) {
        vk::exit_with_report("AUTHORITY_ERROR: " + vk::os_error_text(errno), 1);
      }
      return 0;
    }
    if (argc == 2 && option == "--installed-runtime") {
      vk::run_installed_runtime_preflight();
      return 0;
    }
    vk::exit_with_report("unknown argument", 2);
  }

  try {
    const auto profile = vk::mcp_profile_from_environment();
    if (!profile) vk::exit_with_report(profile.error().to_string(), 1);
    auto log = vk::RequestLog::from_environment(STDERR_FILENO);
    if (!log) vk::exit_with_report(log.error().to_string(), 1);
    const std::unique_ptr<vk::ToolServer> server = vk::prepare_server();
    if (auto served =
            vk::serve_json_lines(*server, STDIN_FILENO, STDOUT_FILENO, *profile, log->has_value() ? &**log : nullptr);
        !served) {
      vk::exit_with_report(served.error().to_string(), 1);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory outside any request being answered (reading a line, say):
    // what was held is released by now, so the report can still be written.
    vk::exit_with_report(vk::ServerError(vk::ServerErrorCode::AuthorityError, vk::os_error_text(ENOMEM)).to_string(),
                         1);
  }
  return 0;
}
