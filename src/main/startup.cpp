#include "main/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vk {

void exit_with_report(const std::string& line, int status) {
  std::string text = line;
  text.push_back('\n');
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(status);
}

std::unique_ptr<ToolServer> prepare_server() {
  exit_with_report("INVALID_RUNTIME_MANIFEST: required environment variable VELLUMARK_RUNTIME_MANIFEST is not set", 1);
}

void run_installed_runtime_preflight() {
  exit_with_report("INVALID_RUNTIME_MANIFEST: required environment variable VELLUMARK_RUNTIME_MANIFEST is not set", 1);
}

}  // namespace vk
