#include "os/leftovers.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "os/process_tree.hpp"

namespace vk::os {
namespace {

// Whether `process` belongs to the run of `child` and `marker`, or was
// killed as such by an earlier pass.
bool of_the_run(const ProcessStat& process, pid_t child, const std::string& marker, const std::set<pid_t>& killed) {
  return killed.contains(process.pid) || process.group == child || process.session == child ||
         (process.state != 'Z' && environment_holds(process.pid, marker));
}

// One pass: kills the run's live leftovers and reaps its zombies handed to
// the server. True while any is still pending.
bool sweep_once(pid_t self, const RunSlot& slot, pid_t child, const std::string& marker, std::set<pid_t>& killed) {
  bool pending = false;
  auto pruned = slot.other_children();
  pruned.push_back(child);
  for (const ProcessStat& process : descendants(self, pruned)) {
    if (!of_the_run(process, child, marker, killed)) continue;
    if (process.state == 'Z') {
      if (process.parent == self) {
        int status = 0;
        static_cast<void>(::waitpid(process.pid, &status, WNOHANG));
      } else {
        pending = true;  // handed to the server once its parent ends
      }
      continue;
    }
    ::kill(process.pid, SIGKILL);
    killed.insert(process.pid);
    pending = true;
  }
  return pending;
}

}  // namespace

void sweep_leftovers(const RunSlot& slot, pid_t child, const std::string& marker) {
  const pid_t self = ::getpid();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapLimitMs);
  std::set<pid_t> killed;
  while (sweep_once(self, slot, child, marker, killed) && std::chrono::steady_clock::now() <= give_up) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace vk::os
