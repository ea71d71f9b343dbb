// What a child process is asked to run, within which bounds, and how its run
// ended: the terms of run_child (see child_process.hpp), shared by the parts
// that start, run and end a child.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace vk::os
