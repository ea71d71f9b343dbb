// Runs a program as a child process wired to three pipes: its standard input
// is fed while its standard output and error are drained in one poll loop, so
// no pipe can fill up and stall either side, whatever the child does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"

namespace vk::os {

/// What to run, where, and what to feed it.
struct ChildCommand {
  std::string program;                   ///< looked up on PATH when it holds no slash
  std::vector<std::string> arguments;    ///< the arguments after the program name
  std::string working_directory;         ///< the child's working directory
  std::vector<std::string> environment;  ///< the child's whole environment, "NAME=value" entries
  std::string_view input;                ///< written to standard input, which is then closed
};

/// Optional bounds on one run; an empty member means unbounded.
struct ChildBounds {
  std::optional<std::chrono::nanoseconds> run_time;  ///< from the start to the child's exit
  std::optional<std::uint64_t> output_bytes;         ///< for standard output and error, each
  const CancelWatch* cancel = nullptr;               ///< the request's cancellation, watched while the child runs
};

/// A child that ran to its end, whatever its exit status.
struct ChildExit {
  int wait_status = 0;       ///< as reported by waitpid
  std::string output;        ///< everything written to standard output
  std::string error_output;  ///< everything written to standard error
};

/// Why a run did not end on its own. The child is gone by the time this is
/// returned: killed, by its pid and with everything in its process group, and
/// reaped; the wait for it after the kill is bounded (a few seconds).
struct ChildFailure {
  enum class Stage {
    Start,           ///< the program could not be started
    WriteInput,      ///< standard input could not be written
    Collect,         ///< reading the output or waiting for the exit failed
    TimedOut,        ///< the run time bound was reached
    OutputExceeded,  ///< a stream wrote more than the output bound
    Cancelled,       ///< the request the run serves was cancelled
  };
  Stage stage;
  int error_number = 0;  ///< errno for Start, WriteInput and Collect; 0 otherwise
};

/// Starts `command` in a process group of its own, feeds its input, drains
/// both outputs and reaps it; every path reaps the child. A text holding a
/// NUL byte is not started (Start, EINVAL); a program that cannot be run is
/// Start with the error of the attempt.
///
/// The run is over when the child exits: output still held in its pipes is
/// taken, and whatever the child started and left running, in its group or
/// out of it, is killed and reaped before this returns, on every path. The
/// child's environment carries VK_SERVICE_RUN=<a token unique to the run>,
/// which tells its processes from those of runs going on at the same time in
/// other threads; ending one run never touches another's.
///
/// Should a signal whose default action ends the process (SIGHUP, SIGINT,
/// SIGQUIT, SIGTERM, ...) end it while runs go on, every process they started
/// is killed first and the signal then takes its default course. Should the
/// process be killed outright, each child is killed with it (a parent-death
/// signal); what a child started is then beyond reach.
///
/// The first run makes the process a child subreaper (orphans of what it
/// started are handed to it) and installs that signal handling.
[[nodiscard]] std::expected<ChildExit, ChildFailure> run_child(const ChildCommand& command, const ChildBounds& bounds);

/// "exit status: {code}", or "signal: {n}" followed by " ({NAME})" when the
/// signal has a conventional name and " (core dumped)" when a core was written.
[[nodiscard]] std::string describe_wait_status(int wait_status);

}  // namespace vk::os
