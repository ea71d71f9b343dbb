/*
 * Keeps a fixed table of atomic slots, each free (0), kClaimed, or holding a run's live child.
 * RunSlot claims, sets and frees one slot, and live_run_children reads the table from a signal
 * path. Markers join the server's pid with a counter.
 */
#include "os/run_registry.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace vk::os {
namespace {

// The slots, read without locking by the signal path: std::atomic of pid_t
// is lock-free, so reading them from a handler is safe.
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::array<std::atomic<pid_t>, kRunSlots> run_slots{};

}  // namespace

std::string run_marker_prefix() { return std::string(kRunMarkerName) + std::to_string(::getpid()) + "."; }

std::string next_run_marker() {
  static std::atomic<unsigned long long> runs{0};
  // Relaxed ordering is enough, since only distinct counts matter. For server pid 4242, the third
  // run gets "VK_SERVICE_RUN=4242.2".
  return run_marker_prefix() + std::to_string(runs.fetch_add(1, std::memory_order_relaxed));
}

std::vector<std::string> marked_environment(const std::vector<std::string>& environment, const std::string& marker) {
  std::vector<std::string> marked;
  marked.reserve(environment.size() + 1);
  for (const auto& entry : environment) {
    // Every inherited marker is dropped, so the child carries exactly one.
    if (!entry.starts_with(kRunMarkerName)) marked.push_back(entry);
  }
  marked.push_back(marker);
  return marked;
}

std::size_t live_run_children(std::array<pid_t, kRunSlots>& out) noexcept {
  std::size_t count = 0;
  for (const auto& slot : run_slots) {
    // The pid > 0 test skips free and claimed slots. `out` has one place per slot.
    if (const pid_t pid = slot.load(std::memory_order_acquire); pid > 0) out[count++] = pid;
  }
  return count;
}

RunSlot::RunSlot(RunSlot&& other) noexcept : index_(std::exchange(other.index_, kNone)) {}

RunSlot::~RunSlot() {
  if (index_ != kNone) run_slots[index_].store(0, std::memory_order_release);
}

bool RunSlot::claim() noexcept {
  for (std::size_t i = 0; i < run_slots.size(); ++i) {
    pid_t expected = 0;
    // Compare-exchange from 0 keeps two runs from taking the same slot.
    if (run_slots[i].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      index_ = i;
      return true;
    }
  }
  return false;
}

void RunSlot::set(pid_t pid) const noexcept { run_slots[index_].store(pid, std::memory_order_release); }

std::vector<pid_t> RunSlot::other_children() const {
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < run_slots.size(); ++i) {
    const pid_t pid = run_slots[i].load(std::memory_order_acquire);
    if (i != index_ && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace vk::os
