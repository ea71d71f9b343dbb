/*
 * Checks describe_wait_status against hand-built wait statuses: an exit code in the second byte,
 * or a signal number in the low bits with 0x80 marking a core dump. The expected text uses Linux
 * signal names and gives real-time signals no name.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "os/child_process.hpp"

namespace vk::os {
namespace {

// A wait status for a child ended by `signal`, with a core file if asked.
int signalled(int signal, bool core = false) { return signal | (core ? 0x80 : 0); }

TEST(WaitStatus, NamesSignalsByTheConventionalLinuxNames) {
  const struct {
    int status;
    std::string text;
  } cases[] = {
      {3 << 8, "exit status: 3"},
      {signalled(SIGKILL), "signal: 9 (SIGKILL)"},
      {signalled(SIGABRT, true), "signal: 6 (SIGABRT) (core dumped)"},
      {signalled(SIGIO), "signal: 29 (SIGIO)"},
      {signalled(SIGSTKFLT), "signal: 16 (SIGSTKFLT)"},
      {signalled(SIGPWR), "signal: 30 (SIGPWR)"},
      {signalled(SIGSYS), "signal: 31 (SIGSYS)"},
      {signalled(SIGCHLD), "signal: 17 (SIGCHLD)"},
      {signalled(SIGHUP), "signal: 1 (SIGHUP)"},
      // Real-time signals have no name.
      {signalled(SIGRTMIN), "signal: " + std::to_string(SIGRTMIN)},
      {signalled(SIGRTMAX, true), "signal: " + std::to_string(SIGRTMAX) + " (core dumped)"},
  };
  for (const auto& c : cases) {
    // Makes sure each hand-built status decodes as an exit or a signal under the platform's own
    // macros, so a malformed case fails here rather than as a wrong description.
    ASSERT_TRUE(WIFEXITED(c.status) || WIFSIGNALED(c.status)) << c.text;
    EXPECT_EQ(describe_wait_status(c.status), c.text);
  }
}

}  // namespace
}  // namespace vk::os
