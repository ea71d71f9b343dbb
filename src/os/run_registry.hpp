// The runs in progress, for the signal path and for telling one run's
// leftovers from another's processes, and the marker that names each run's
// processes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::os {

/// The environment entry that marks every process of one run: the child
/// inherits it and so, unless they drop it, does everything it starts. Unique
/// within the server's life, which is all that matters: only the server's own
/// descendants are ever matched against it. Named outside the VELLUMARK_
/// variables, which are the ones a service is told about.
inline constexpr std::string_view kRunMarkerName = "VK_SERVICE_RUN=";

/// What every marker of this server's runs begins with: the name and the
/// server's pid.
[[nodiscard]] std::string run_marker_prefix();

/// A marker no other run of this server has had.
[[nodiscard]] std::string next_run_marker();

/// The child's environment: `environment`, with `marker` in place of any
/// marker the server inherited.
[[nodiscard]] std::vector<std::string> marked_environment(const std::vector<std::string>& environment,
                                                          const std::string& marker);

/// How many runs may be in progress at once.
inline constexpr std::size_t kRunSlots = 256;

/// What a slot holds while its run has no live child.
inline constexpr pid_t kClaimed = -1;

/// The pids of the runs' live children as they stand now, read without
/// locking; returns how many were written to `out`. Async-signal-safe.
std::size_t live_run_children(std::array<pid_t, kRunSlots>& out) noexcept;

/// One run's place among the runs in progress, held from before its child
/// starts until everything it started is gone. A slot holds nothing (free),
/// kClaimed (taken, no live child) or the pid of the run's child, which is
/// also its process group.
class RunSlot {
 public:
  RunSlot() = default;
  RunSlot(RunSlot&& other) noexcept;
  RunSlot& operator=(RunSlot&&) = delete;
  ~RunSlot();

  /// Claims a free slot; false when every slot is taken.
  bool claim() noexcept;
  /// Records the run's live child, or kClaimed once there is none.
  void set(pid_t pid) const noexcept;
  /// The pids of the other runs' live children.
  [[nodiscard]] std::vector<pid_t> other_children() const;

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t index_ = kNone;
};

}  // namespace vk::os
