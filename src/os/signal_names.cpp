#include "os/signal_names.hpp"

#include <signal.h>

#include <array>
#include <utility>

namespace vk::os {
namespace {

// One fixed table rather than the C library's abbreviations, which name some
// signals by their aliases (SIGPOLL for SIGIO). Keyed by the constants so the
// numbers are right on every architecture.
constexpr std::array kSignalNames = {
    std::pair{SIGHUP, "SIGHUP"},       std::pair{SIGINT, "SIGINT"},   std::pair{SIGQUIT, "SIGQUIT"},
    std::pair{SIGILL, "SIGILL"},       std::pair{SIGTRAP, "SIGTRAP"}, std::pair{SIGABRT, "SIGABRT"},
    std::pair{SIGBUS, "SIGBUS"},       std::pair{SIGFPE, "SIGFPE"},   std::pair{SIGKILL, "SIGKILL"},
    std::pair{SIGUSR1, "SIGUSR1"},     std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGUSR2, "SIGUSR2"},
    std::pair{SIGPIPE, "SIGPIPE"},     std::pair{SIGALRM, "SIGALRM"}, std::pair{SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    std::pair{SIGSTKFLT, "SIGSTKFLT"},
#endif
    std::pair{SIGCHLD, "SIGCHLD"},     std::pair{SIGCONT, "SIGCONT"}, std::pair{SIGSTOP, "SIGSTOP"},
    std::pair{SIGTSTP, "SIGTSTP"},     std::pair{SIGTTIN, "SIGTTIN"}, std::pair{SIGTTOU, "SIGTTOU"},
    std::pair{SIGURG, "SIGURG"},       std::pair{SIGXCPU, "SIGXCPU"}, std::pair{SIGXFSZ, "SIGXFSZ"},
    std::pair{SIGVTALRM, "SIGVTALRM"}, std::pair{SIGPROF, "SIGPROF"}, std::pair{SIGWINCH, "SIGWINCH"},
    std::pair{SIGIO, "SIGIO"},         std::pair{SIGPWR, "SIGPWR"},   std::pair{SIGSYS, "SIGSYS"},
};

}  // namespace

std::string_view signal_name(int number) noexcept {
  for (const auto& [signal, name] : kSignalNames) {
    if (signal == number) return name;
  }
  return {};
}

}  // namespace vk::os
