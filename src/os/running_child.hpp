// A started child and the server's ends of its pipes: the poll loop that
// feeds its input and drains its output within the run's bounds, its reaping,
// and its ending when the run is cut short.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.hpp"
#include "os/child_types.hpp"
#include "os/run_registry.hpp"
#include "os/spawn.hpp"

namespace vk::os {

/// Until it is reaped, letting a RunningChild go kills the child and its
/// group; either way, everything else the run started is ended before the
/// child is reaped and its slot freed, so no path leaves a process of the run
/// behind.
class RunningChild {
 public:
  using Clock = std::chrono::steady_clock;

  /// Spawns `command` with its standard streams on fresh pipes, in a process
  /// group of its own, and watches for its exit. Contained in namespaces as
  /// `isolation` says, or tracked when it is null.
  static std::expected<RunningChild, ChildFailure> start(const ChildCommand& command, const Isolation* isolation);

  /// Feeds `input` and drains both outputs into `outcome` in one poll loop,
  /// until the child has exited; within `bounds`.
  std::expected<void, ChildFailure> pump(std::string_view input, const ChildBounds& bounds, ChildExit& outcome);

  /// Ends what the run left behind, then reaps the child, which pump saw
  /// exit; returns its wait status.
  std::expected<int, ChildFailure> reap();

  RunningChild(RunningChild&& other) noexcept
      : slot_(std::move(other.slot_)),
        marker_(std::move(other.marker_)),
        pid_(std::exchange(other.pid_, 0)),
        started_(other.started_),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)),
        error_output_(std::move(other.error_output_)),
        exit_watch_(std::move(other.exit_watch_)),
        report_(std::move(other.report_)),
        init_stack_(std::move(other.init_stack_)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  ~RunningChild() {
    if (pid_ > 0) kill_and_reap();
  }

 private:
  struct PumpState;
  struct PollSet;

  RunningChild(RunSlot slot, std::string marker, pid_t pid, Clock::time_point started)
      : slot_(std::move(slot)), marker_(std::move(marker)), pid_(pid), started_(started) {}

  // The steps of pump: one round of the poll loop (true once the child has
  // exited), what it watches, what it does with what turned ready, and the
  // last take of the output once the child is gone.
  std::expected<bool, ChildFailure> pump_once(PumpState& state);
  void watch(const PumpState& state, PollSet& set) const;
  std::expected<bool, ChildFailure> serve_ready(PumpState& state, const PollSet& set);
  std::expected<void, ChildFailure> take_held(PumpState& state);
  // Writes what the child takes of the input; 0 or the error number.
  int write_input(PumpState& state);

  // Reaps a contained run's init and reads the program's wait status from it.
  std::expected<int, ChildFailure> reap_contained();

  // Kills the child, by pid (it may have left its group) and with its
  // process group, waits a bounded time for it to end, ends the rest of the
  // run and reaps it. A contained run's init is killed, which ends the rest.
  void kill_and_reap() noexcept;

  [[nodiscard]] bool contained() const noexcept { return report_.is_open(); }

  RunSlot slot_;
  std::string marker_;
  pid_t pid_;  // 0 once reaped
  Clock::time_point started_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_output_;
  UniqueFd exit_watch_;  // readable once the child has exited
  // Contained runs: the pid above is the init's, which reports the program's
  // wait status here and runs on this stack until it is reaped.
  UniqueFd report_;
  StackMapping init_stack_;
};

}  // namespace vk::os
