// Runs a program as a child process wired to three pipes: its standard input
// is fed while its standard output and error are drained in one poll loop, so
// no pipe can fill up and stall either side, whatever the child does.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/child_types.hpp"

namespace vk::os {

/// How the processes of a run are kept together, so that nothing a run
/// starts outlives it.
enum class Containment {
  /// Each run in a PID namespace of its own (inside a user namespace when the
  /// server is unprivileged): ending the run ends everything in it, whatever
  /// it did to get away.
  Namespace,
  /// Each run's processes told apart by a marker in their environment, their
  /// process group and their session; a process that drops all three is not
  /// caught. For where the kernel refuses namespaces.
  Tracked,
};

/// "namespace" or "tracked".
[[nodiscard]] std::string_view containment_name(Containment containment) noexcept;
/// The containment named `name` ("namespace" or "tracked"), or nothing.
[[nodiscard]] std::optional<Containment> containment_from_name(std::string_view name) noexcept;

/// The process-wide set-up of service runs, made once at start-up before the
/// first run: decides, for the process's life, how every run is contained,
/// and returns the containment in force: Namespace when asked for and the
/// kernel allows it (tried with a probe), else Tracked. Under Namespace the
/// files in `hidden_files` (the server's secrets) cannot be opened by a run:
/// an empty file nobody but root may read is bound over each in the run's own
/// mount namespace. Also installs the signal handling described at run_child
/// (and, Tracked, makes the process a child subreaper). Later calls change
/// nothing and return what is in force.
Containment set_up_containment(Containment wanted, std::span<const std::string> hidden_files);

/// Starts `command` in a process group of its own, feeds its input, drains
/// both outputs and reaps it; every path reaps the child. Nothing is started
/// before set_up_containment has been called (Start, EPERM); a text holding a
/// NUL byte is not started (Start, EINVAL); a program that cannot be run is
/// Start with the error of the attempt.
///
/// The run is over when the child exits: output still held in its pipes is
/// taken, and whatever the child started and left running is ended before
/// this returns, on every path, as the containment in force allows (see
/// Containment). A process this one did not start through a run (one
/// inherited across exec, or started by such a process) is never signalled.
/// The child's environment carries VK_SERVICE_RUN=<a token unique to the
/// run>; ending one run never touches another's.
///
/// The child sees its uid and gid, environment, working directory and
/// descriptors as asked; contained, it is pid 2 of its PID namespace, whose
/// pid 1 is a small init of this process's that reports the child's wait
/// status.
///
/// Should a signal whose default action ends the process (SIGHUP, SIGINT,
/// SIGQUIT, SIGTERM, ...) end it while runs go on, every run is ended first
/// and the signal then takes its default course. Should the process be
/// killed outright, each child (or init) is killed with it by a parent-death
/// signal, and a contained run's processes with it; what a tracked child
/// started is then beyond reach.
[[nodiscard]] std::expected<ChildExit, ChildFailure> run_child(const ChildCommand& command, const ChildBounds& bounds);

/// "exit status: {code}", or "signal: {n}" followed by " ({NAME})" when the
/// signal has a conventional name and " (core dumped)" when a core was written.
[[nodiscard]] std::string describe_wait_status(int wait_status);

}  // namespace vk::os
