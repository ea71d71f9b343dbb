#include "os/run_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vk::os {
namespace {

// System calls that leave errno alone and go past any interceptor. Returns
// the result, or the negated error number.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                            long e = 0) noexcept {
  long result = 0;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                            long e = 0) noexcept {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the contained run's init needs raw system calls for this architecture"
#endif

// Stores the child's error for the server and ends the child.
[[noreturn]] void child_fails(ChildStart& start, long result) {
  start.error = static_cast<int>(-result);
  raw_call(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The kernel's struct sigaction for rt_sigaction, with its 64-bit mask.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// Whatever the server handles goes back to its default action, and SIGPIPE
// too, which the server ignores; other ignored signals stay ignored.
void reset_signal_dispositions() {
  const auto ignored = reinterpret_cast<unsigned long>(SIG_IGN);
  const auto by_default = reinterpret_cast<unsigned long>(SIG_DFL);
  for (long number = 1; number <= 64; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    KernelSigaction current{};
    if (raw_call(SYS_rt_sigaction, number, 0, reinterpret_cast<long>(&current), 8) != 0) continue;
    if (current.handler == ignored && number != SIGPIPE) continue;
    if (current.handler == by_default && (current.flags & SA_SIGINFO) == 0) continue;
    const KernelSigaction reset{by_default, 0, 0, 0};
    raw_call(SYS_rt_sigaction, number, reinterpret_cast<long>(&reset), 0, 8);
  }
}

// Executes the first candidate that runs; the error number of the search
// when none does. As a PATH search does: a missing file moves on to the next
// directory, a refused one too but is remembered, anything else ends the search.
long exec_candidates(const ChildStart& start) {
  long error_number = ENOENT;
  bool refused = false;
  for (char* const* candidate = start.candidates; *candidate != nullptr; ++candidate) {
    error_number = -raw_call(SYS_execve, reinterpret_cast<long>(*candidate), reinterpret_cast<long>(start.argv),
                             reinterpret_cast<long>(start.envp));
    if (error_number == EACCES) {
      refused = true;
    } else if (error_number != ENOENT && error_number != ENOTDIR && error_number != ESTALE && error_number != ENODEV &&
               error_number != ETIMEDOUT) {
      break;
    }
  }
  return refused && (error_number == ENOENT || error_number == ENOTDIR) ? EACCES : error_number;
}

// The child's first steps, on a stack of its own and in the server's memory
// (its parent waits until the program runs or the child ends). All signals
// arrive blocked.
int start_child(void* argument) {
  auto& start = *static_cast<ChildStart*>(argument);
  const auto check = [&start](long result) {
    if (result < 0) child_fails(start, result);
  };
  reset_signal_dispositions();
  check(raw_call(SYS_setpgid, 0, 0));
  // Killed when the server ends, however it ends. Should the server have
  // ended before this took hold, the child was handed to another parent.
  // Inside a namespace the init in between holds that signal instead.
  if (start.isolation == nullptr) {
    check(raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL));
    if (raw_call(SYS_getppid) != start.parent) raw_call(SYS_exit_group, 127);
  }
  for (int target = 0; target < 3; ++target) {
    const int fd = start.streams[target];
    check(fd == target ? raw_call(SYS_fcntl, fd, F_SETFD, 0) : raw_call(SYS_dup3, fd, target, 0));
  }
  if (raw_call(SYS_close_range, 3, ~0U, 0) != 0) {
    for (long fd = 3; fd < 65536; ++fd) raw_call(SYS_close, fd);
  }
  check(raw_call(SYS_chdir, reinterpret_cast<long>(start.directory)));
  const unsigned long empty = 0;
  raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);

  child_fails(start, -exec_candidates(start));
}

// Writes `text` to the file at `path`; 0 or the negated error number.
long write_file(const char* path, const char* text) {
  long length = 0;
  while (text[length] != '\0') ++length;
  const long fd = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  const long written = raw_call(SYS_write, fd, reinterpret_cast<long>(text), length);
  raw_call(SYS_close, fd);
  return written == length ? 0 : (written < 0 ? written : -EIO);
}

// Maps the user namespace's ids and hides the secret files in the mount
// namespace, where the run has them; 0 or the negated error number.
long set_up_namespaces(const IsolationPlan& isolation) {
  long result = 0;
  if ((isolation.clone_flags & CLONE_NEWUSER) != 0) {
    result = write_file("/proc/self/setgroups", "deny");
    if (result == 0) result = write_file("/proc/self/uid_map", isolation.uid_map);
    if (result == 0) result = write_file("/proc/self/gid_map", isolation.gid_map);
  }
  if (result == 0 && (isolation.clone_flags & CLONE_NEWNS) != 0) {
    // Nothing mounted here may reach the server's mounts.
    result = raw_call(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_SLAVE, 0);
    for (const char* const* path = isolation.hidden; result == 0 && *path != nullptr; ++path) {
      result = raw_call(SYS_mount, reinterpret_cast<long>(isolation.placeholder), reinterpret_cast<long>(*path), 0,
                        MS_BIND, 0);
      if (result == -ENOENT) result = 0;
    }
  }
  return result;
}

// The wait status of `child`, reaping every other process handed to this
// init on the way; ends the init should waiting fail.
int wait_for(long child) {
  for (;;) {
    int reaped_status = 0;
    const long reaped = raw_call(SYS_wait4, -1, reinterpret_cast<long>(&reaped_status), __WALL, 0);
    if (reaped == child) return reaped_status;
    if (reaped < 0 && reaped != -EINTR) raw_call(SYS_exit, 0);
  }
}

// Signals stay blocked all along: nothing of the server's may run on this
// process. Past its start it goes on beside the server, in the server's
// memory, on the thread pointer of the server thread that started it, and
// writes nothing the server can see but the report pipe.
int start_init(void* argument) {
  auto& start = *static_cast<ChildStart*>(argument);
  const IsolationPlan& isolation = *start.isolation;
  const long report = start.report;
  long result = raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // Should the server have ended before that took hold, nobody waits.
  pollfd server{isolation.server, POLLIN, 0};
  const timespec now{0, 0};
  if (raw_call(SYS_ppoll, reinterpret_cast<long>(&server), 1, reinterpret_cast<long>(&now), 0) != 0) {
    raw_call(SYS_exit, 127);
  }
  if (result == 0) result = set_up_namespaces(isolation);
  long child = 0;
  if (result == 0 && start.argv != nullptr) {
    // The C library's clone is a few instructions around the system call,
    // touching neither errno nor anything else of the server's on success.
    child = isolation.clone(&vk_start_child, start.child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (child < 0) result = -EAGAIN;
    if (child > 0 && start.error != 0) result = -start.error;
  }
  int error_number = static_cast<int>(-result);
  // Only the report pipe stays open here: the run's pipes end with the program.
  if (report > 0) raw_call(SYS_close_range, 0, report - 1, 0);
  raw_call(SYS_close_range, report + 1, ~0U, 0);
  // Past this write the server goes on and `start` is gone.
  raw_call(SYS_write, report, reinterpret_cast<long>(&error_number), sizeof error_number);
  if (error_number != 0 || child <= 0) raw_call(SYS_exit, 0);
  const int status = wait_for(child);
  raw_call(SYS_write, report, reinterpret_cast<long>(&status), sizeof status);
  raw_call(SYS_exit, 0);
  return 0;
}

}  // namespace
}  // namespace vk::os

extern "C" int vk_start_child(void* start) { return vk::os::start_child(start); }

extern "C" int vk_start_init(void* start) { return vk::os::start_init(start); }
