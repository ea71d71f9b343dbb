// The processes below this one, as /proc shows them. The reads that a signal
// handler uses are async-signal-safe: plain system calls into fixed buffers.
#pragma once

#include <sys/types.h>

#include <span>
#include <string_view>
#include <vector>

namespace vk::os {

/// The fields of /proc/<pid>/stat that say where a process stands.
struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  ///< 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

/// Reads /proc/<pid>/stat; false when the process is gone. Async-signal-safe.
[[nodiscard]] bool read_process_stat(pid_t pid, ProcessStat& stat) noexcept;

/// Calls `visit(context, child)` for each child of `parent` (of any of its
/// threads), zombies included. Uses /proc/<pid>/task/<tid>/children, or a
/// scan of /proc where the kernel lacks that file. Async-signal-safe.
using ChildVisitor = void (*)(void* context, pid_t child) noexcept;
void for_each_child(pid_t parent, ChildVisitor visit, void* context) noexcept;

/// Every descendant of `root`, parents before their children, leaving out
/// the processes in `pruned` and everything below them.
[[nodiscard]] std::vector<ProcessStat> descendants(pid_t root, std::span<const pid_t> pruned);

/// Whether the environment `pid` was started with holds the entry `entry`
/// ("NAME=value") exactly; false when it cannot be read (a zombie, another
/// user's process, one that made itself undumpable).
[[nodiscard]] bool environment_holds(pid_t pid, std::string_view entry);

/// Whether the environment `pid` was started with holds an entry beginning
/// with `prefix`; false when it cannot be read. Async-signal-safe.
[[nodiscard]] bool environment_has_prefix(pid_t pid, const char* prefix) noexcept;

/// Kills, with SIGKILL, every live child of this process that belongs to a
/// run: one of `runs`, in the process group or session of one of them, or
/// with an environment entry beginning with `marker_prefix`. Pass after pass
/// (a killed process hands its children to this one, a child subreaper),
/// until a pass finds none alive or `limit_ms` has passed. Nothing else is
/// touched. Async-signal-safe.
void kill_run_descendants(std::span<const pid_t> runs, const char* marker_prefix, int limit_ms) noexcept;

}  // namespace vk::os
