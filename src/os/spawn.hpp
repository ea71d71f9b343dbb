// Starting a run's first process: the program itself (tracked), or the init
// of the run's own namespaces, which starts the program (contained). Both
// are clones sharing the server's memory until they exec; see run_start.hpp.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "os/run_registry.hpp"
#include "os/run_start.hpp"

namespace vk::os {

struct ChildCommand;

/// A pipe's two ends.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

/// A pipe whose ends are both close-on-exec: a child receives its ends only
/// as the descriptors it is started with. The error number when none is made.
[[nodiscard]] std::expected<Pipe, int> make_pipe();

/// The C library's clone itself. A sanitizer may interpose its own, which
/// takes a clone for a fork and resets its books in the memory the new
/// process shares with the server; the processes that start a run must never
/// pass through it.
[[nodiscard]] CloneFunction library_clone() noexcept;

/// How a contained run is started; fixed once containment is set up. The
/// plan the run's first processes read points into the texts kept here.
struct Isolation {
  IsolationPlan plan;
  std::string uid_map;
  std::string gid_map;
  std::string placeholder;
  std::vector<std::string> hidden;
  std::vector<const char*> hidden_list;  // null-terminated
};

/// A stack for the processes that start a run, which share the server's
/// memory: unmapped when let go, unless leaked because an init may still run
/// on it.
class StackMapping {
 public:
  static constexpr std::size_t kPart = 64 * 1024;

  explicit StackMapping(std::size_t parts)
      : size_(parts * kPart),
        base_(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  StackMapping() = default;
  StackMapping(StackMapping&& other) noexcept
      : size_(std::exchange(other.size_, 0)), base_(std::exchange(other.base_, MAP_FAILED)) {}
  StackMapping& operator=(StackMapping&& other) noexcept {
    if (this != &other) {
      release();
      size_ = std::exchange(other.size_, 0);
      base_ = std::exchange(other.base_, MAP_FAILED);
    }
    return *this;
  }
  StackMapping(const StackMapping&) = delete;
  StackMapping& operator=(const StackMapping&) = delete;
  ~StackMapping() { release(); }

  [[nodiscard]] bool mapped() const noexcept { return base_ != MAP_FAILED; }
  /// The top of part `part` (0 is the lowest), where a stack growing down starts.
  [[nodiscard]] char* top_of(std::size_t part) const noexcept { return static_cast<char*>(base_) + (part + 1) * kPart; }
  /// Gives the mapping up without unmapping it.
  void leak() noexcept {
    base_ = MAP_FAILED;
    size_ = 0;
  }

 private:
  void release() noexcept {
    if (base_ != MAP_FAILED) ::munmap(base_, size_);
    base_ = MAP_FAILED;
  }
  std::size_t size_ = 0;
  void* base_ = MAP_FAILED;
};

/// A started run: the pid the server waits for (the program itself, or the
/// init of its namespaces), and for a contained run the init's report pipe and
/// the stack it runs on.
struct Spawned {
  pid_t pid = 0;
  UniqueFd report;
  StackMapping stack;
};

/// Starts the init of a contained run (see vk_start_init), which starts the
/// program of `start` unless it has none (a probe of the namespaces), and
/// records the init in `slot`, when given, before any signal can be taken.
/// Returns once the program runs, or with the error of the attempt.
[[nodiscard]] std::expected<Spawned, int> start_contained(ChildStart& start, const Isolation& isolation,
                                                          const RunSlot* slot);

/// Starts the run's program with the three descriptors as its standard
/// streams and no other, in a process group of its own, an empty signal mask
/// and SIGPIPE at its default, and records the pid to wait for in `slot`
/// before any signal can be taken. Returns it or the error number.
///
/// Tracked (`isolation` null), the program is a clone sharing the server's
/// memory, the parent suspended until the program runs, as a spawn does;
/// unlike a spawn it can set the parent-death signal, which must be set in
/// the child itself. Contained, the init of its namespaces starts it that way.
[[nodiscard]] std::expected<Spawned, int> spawn(const ChildCommand& command,
                                                const std::vector<std::string>& environment, std::array<int, 3> streams,
                                                const Isolation* isolation, const RunSlot& slot);

}  // namespace vk::os
