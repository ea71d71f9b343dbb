#include "os/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "common/io.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "os/process_tree.hpp"
#include "os/signal_names.hpp"

namespace vk::os {
namespace {

using Clock = std::chrono::steady_clock;
using Stage = ChildFailure::Stage;

// ---------------------------------------------------------------------------
// The runs in progress, for the signal path and for telling one run's
// leftovers from another's processes.
//
// Each run holds one slot from claiming it before its child starts until
// everything it started is gone. A slot holds 0 (free), kClaimed (taken, no
// live child) or the pid of the run's child, which is also its process
// group. The handler below reads the slots without locking: std::atomic of
// pid_t is lock-free, so reading and killing from a handler is safe.
constexpr pid_t kClaimed = -1;
constexpr std::size_t kRunSlots = 256;
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::array<std::atomic<pid_t>, kRunSlots> run_slots{};

// Held while a run claims its slot and starts its child, and while a run's
// sweep treats every unclaimed descendant as its own (see sweep_leftovers):
// a child being started has no marker yet and must not look like a leftover.
std::mutex start_lock;

// The signals whose default action ends the server. When one of them ends
// it, every process any run started ends with it.
constexpr std::array kTerminatingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

// How long the handler goes on killing descendants that keep appearing.
constexpr int kHandlerKillLimitMs = 2000;

// Kills every run's child and group, then every descendant of the server
// (all of them belong to some run), then lets the signal take its default
// course (the handler was reset on entry and the signal is not blocked), so
// the server's exit status is what it would have been.
extern "C" void end_with_server(int signal_number) {
  for (const auto& slot : run_slots) {
    if (const pid_t pid = slot.load(std::memory_order_acquire); pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  kill_all_descendants(kHandlerKillLimitMs);
  ::raise(signal_number);
}

// Once per process: the handler for each terminating signal still at its
// default action (an ignored one stays ignored), and the server as a child
// subreaper, so that a process a run started is handed to the server rather
// than to init when its parent ends, and can be found and ended.
void install_process_guards() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
    for (const int number : kTerminatingSignals) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = &end_with_server;
      sigemptyset(&action.sa_mask);
      action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
      ::sigaction(number, &action, nullptr);
    }
  });
}

// One run's slot.
class RunSlot {
 public:
  // Claims a free slot; false when every slot is taken.
  bool claim() noexcept {
    for (std::size_t i = 0; i < run_slots.size(); ++i) {
      pid_t expected = 0;
      if (run_slots[i].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
        index_ = i;
        return true;
      }
    }
    return false;
  }
  void set(pid_t pid) const noexcept { run_slots[index_].store(pid, std::memory_order_release); }
  // The pids of the other runs' live children.
  [[nodiscard]] std::vector<pid_t> other_children() const {
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < run_slots.size(); ++i) {
      const pid_t pid = run_slots[i].load(std::memory_order_acquire);
      if (i != index_ && pid > 0) pids.push_back(pid);
    }
    return pids;
  }
  // Whether any other run holds a slot.
  [[nodiscard]] bool alone() const noexcept {
    for (std::size_t i = 0; i < run_slots.size(); ++i) {
      if (i != index_ && run_slots[i].load(std::memory_order_acquire) != 0) return false;
    }
    return true;
  }

  RunSlot() = default;
  RunSlot(RunSlot&& other) noexcept : index_(std::exchange(other.index_, kNone)) {}
  RunSlot& operator=(RunSlot&&) = delete;
  ~RunSlot() {
    if (index_ != kNone) run_slots[index_].store(0, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t index_ = kNone;
};

// The environment entry that marks every process of one run: the child
// inherits it and so, unless they drop it, does everything it starts. Unique
// within the server's life, which is all that matters: only the server's own
// descendants are ever matched against it. Named outside the VELLUMARK_
// variables, which are the ones a service is told about.
constexpr std::string_view kRunMarkerName = "VK_SERVICE_RUN=";

std::string next_run_marker() {
  static std::atomic<unsigned long long> runs{0};
  return std::string(kRunMarkerName) + std::to_string(::getpid()) + "." +
         std::to_string(runs.fetch_add(1, std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------
// Starting the child.

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are close-on-exec: the child receives its ends only as
// descriptors 0, 1 and 2.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<char*> c_string_list(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> list;
  list.reserve(texts.size() + 2);
  if (first != nullptr) list.push_back(const_cast<char*>(first->c_str()));
  for (const auto& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

// The paths to try for `program`, as a PATH search would: the program itself
// when it holds a slash, else each directory of the server's PATH in turn.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string_view directory = directories.substr(start, end - start);
    candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
    if (end == directories.size()) break;
    start = end + 1;
  }
  return candidates;
}

// What the child needs between its start and the program's: everything is
// prepared by the parent, so the child only makes system calls.
struct ChildStart {
  char* const* argv;
  char* const* envp;
  char* const* candidates;
  const char* directory;
  std::array<int, 3> streams;  // become 0, 1 and 2
  pid_t parent;
  int error;  // written by the child when it cannot run the program
};

// The child's first steps, on a stack of its own and in the parent's memory
// (the parent waits until the program runs or the child ends): only system
// calls that are async-signal-safe. All signals arrive blocked.
//
// Not instrumented by AddressSanitizer: the child runs on a stack the
// sanitizer does not know, and whatever it marked there would outlive the
// child in the memory it shares with the server.
[[noreturn, gnu::no_sanitize_address]] void child_fails(ChildStart& start, int error_number) {
  start.error = error_number;
  ::_exit(127);
}

extern "C" [[gnu::no_sanitize_address]] int start_child(void* argument) {
  auto& start = *static_cast<ChildStart*>(argument);
  const auto fail = [&start](int error_number) { child_fails(start, error_number); };
  // Whatever the server handles goes back to its default action, and SIGPIPE
  // too, which the server ignores; other ignored signals stay ignored.
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN && number != SIGPIPE) continue;
    if (current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(number, &by_default, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail(errno);
  // Killed when the server ends, however it ends. Should the server have
  // ended before this took hold, the child was handed to another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) != 0) fail(errno);
  if (::getppid() != start.parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    const int fd = start.streams[static_cast<std::size_t>(target)];
    const int done = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (done < 0) fail(errno);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir(start.directory) != 0) fail(errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // As a PATH search does: a missing file moves on to the next directory, a
  // refused one too but is remembered, anything else ends the search.
  int error_number = ENOENT;
  bool refused = false;
  for (char* const* candidate = start.candidates; *candidate != nullptr; ++candidate) {
    ::execve(*candidate, start.argv, start.envp);
    error_number = errno;
    if (error_number == EACCES) {
      refused = true;
    } else if (error_number != ENOENT && error_number != ENOTDIR && error_number != ESTALE && error_number != ENODEV &&
               error_number != ETIMEDOUT) {
      break;
    }
  }
  child_fails(start, refused && (error_number == ENOENT || error_number == ENOTDIR) ? EACCES : error_number);
}

// Starts the child in its own process group, killed when the server ends,
// with the three descriptors as its standard streams and no other, an empty
// signal mask and SIGPIPE at its default, and records it in `slot` before any
// signal can be taken. Returns the pid or the error number.
//
// The child is a clone sharing the server's memory, the parent suspended
// until the program runs, as a spawn does; unlike a spawn it can set the
// parent-death signal, which must be set in the child itself.
std::expected<pid_t, int> spawn(const ChildCommand& command, const std::vector<std::string>& environment,
                                std::array<int, 3> streams, RunSlot& slot) {
  const auto candidates = program_candidates(command.program);
  const auto argv = c_string_list(command.arguments, &command.program);
  const auto envp = c_string_list(environment);
  const auto candidate_list = c_string_list(candidates);
  ChildStart start{
      argv.data(), envp.data(), candidate_list.data(), command.working_directory.c_str(), streams, ::getpid(), 0};

  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid =
      ::clone(&start_child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  if (pid > 0) slot.set(pid);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);

  if (pid < 0) return std::unexpected(clone_error);
  if (start.error != 0) {
    int status = 0;
    static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }));
    slot.set(kClaimed);
    return std::unexpected(start.error);
  }
  return pid;
}

// Whether any text the child is started with holds a NUL byte, which would
// silently cut it short.
bool holds_nul(const ChildCommand& command) {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  return has_nul(command.program) || has_nul(command.working_directory) ||
         std::ranges::any_of(command.arguments, has_nul) || std::ranges::any_of(command.environment, has_nul);
}

// The child's environment: the one asked for, with the run's marker in place
// of any the server inherited.
std::vector<std::string> marked_environment(const std::vector<std::string>& environment, const std::string& marker) {
  std::vector<std::string> marked;
  marked.reserve(environment.size() + 1);
  for (const auto& entry : environment) {
    if (!entry.starts_with(kRunMarkerName)) marked.push_back(entry);
  }
  marked.push_back(marker);
  return marked;
}

// A pidfd for `pid` (close-on-exec by construction). Called through syscall()
// because this C library's <sys/pidfd.h> lacks C++ linkage markers.
int open_exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// How long a killed child, or a run's killed leftovers, are waited for
// before they are left behind.
constexpr int kReapLimitMs = 10000;

// ---------------------------------------------------------------------------
// Ending what a run left behind.
//
// A run's leftovers are the server's descendants (the server is a child
// subreaper, so orphans stay below it) that
//   - carry the run's marker in the environment they were started with, or
//   - are in the process group or the session named after the run's child
//     (the child is still a zombie while this runs, so its pid, and with it
//     that group and session id, cannot have been reused), or
//   - were killed by an earlier pass of this sweep (zombies show no
//     environment), or
//   - are anything at all below the server when no other run holds a slot
//     (checked under start_lock, so no child is being started meanwhile):
//     this takes in a process that both dropped the marker and left the
//     group and the session, which nothing else could tell apart.
// The subtrees under the other runs' live children are never entered: all
// of a live child's descendants are its run's. While other runs are in
// progress, a process that dropped the marker and left the run's group and
// session is left to the next sweep that finds the server alone; that is the
// price of never touching another run's processes.
//
// Leftovers are killed pass after pass (a process may fork while being
// killed, and a killed parent hands its children to the server) until a pass
// finds none alive; those handed to the server are reaped by pid, so no other
// run's child is ever waited for here.
void sweep_leftovers(const RunSlot& slot, pid_t child, const std::string& marker) {
  const pid_t self = ::getpid();
  const auto give_up = Clock::now() + std::chrono::milliseconds(kReapLimitMs);
  std::set<pid_t> killed;
  for (;;) {
    bool pending = false;
    {
      std::unique_lock lock(start_lock, std::defer_lock);
      if (slot.alone()) lock.lock();
      const bool everything = lock.owns_lock() && slot.alone();
      auto pruned = slot.other_children();
      pruned.push_back(child);
      for (const ProcessStat& process : descendants(self, pruned)) {
        const bool ours = everything || killed.contains(process.pid) || process.group == child ||
                          process.session == child || (process.state != 'Z' && environment_holds(process.pid, marker));
        if (!ours) continue;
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
    }
    if (!pending || Clock::now() > give_up) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Running it.

// Appends what is available on `fd` to `sink`; closes `fd` at end of input.
// Returns 0, or the error number of a failed read.
int drain_once(UniqueFd& fd, std::string& sink) {
  std::array<char, 65536> buffer;
  const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
  if (count > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(count));
  } else if (count == 0) {
    fd.reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    return errno;
  }
  return 0;
}

// Appends to `sink` what `fd` holds now, and no more: a process the child
// started may hold the pipe open and write on, but its output is not the
// child's.
int drain_held(UniqueFd& fd, std::string& sink) {
  if (!fd.is_open()) return 0;
  int held = 0;
  if (::ioctl(fd.get(), FIONREAD, &held) != 0) return errno;
  while (held > 0 && fd.is_open()) {
    const std::size_t before = sink.size();
    if (const int e = drain_once(fd, sink); e != 0) return e;
    const auto read = static_cast<int>(sink.size() - before);
    if (read == 0) break;
    held -= read;
  }
  return 0;
}

// A started child and our ends of its pipes. Until it is reaped, letting it
// go kills the child and its group; either way, everything else the run
// started is ended before the child is reaped and its slot freed, so no path
// leaves a process of the run behind.
class RunningChild {
 public:
  // Spawns `command` with its standard streams on fresh pipes, in a process
  // group of its own, and watches for its exit.
  static std::expected<RunningChild, ChildFailure> start(const ChildCommand& command);

  // Feeds `input` and drains both outputs into `outcome` in one poll loop,
  // until the child has exited; within `bounds`.
  std::expected<void, ChildFailure> pump(std::string_view input, const ChildBounds& bounds, ChildExit& outcome);

  // Ends what the run left behind, then reaps the child, which pump saw exit.
  std::expected<int, ChildFailure> reap();

  RunningChild(RunningChild&& other) noexcept
      : slot_(std::move(other.slot_)),
        marker_(std::move(other.marker_)),
        pid_(std::exchange(other.pid_, 0)),
        started_(other.started_),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)),
        error_output_(std::move(other.error_output_)),
        exit_watch_(std::move(other.exit_watch_)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  ~RunningChild() {
    if (pid_ > 0) kill_and_reap();
  }

 private:
  RunningChild(RunSlot slot, std::string marker, pid_t pid, Clock::time_point started)
      : slot_(std::move(slot)), marker_(std::move(marker)), pid_(pid), started_(started) {}

  // Kills the child, by pid (it may have left its group) and with its
  // process group, waits a bounded time for it to end, ends the rest of the
  // run and reaps it.
  void kill_and_reap() noexcept;

  RunSlot slot_;
  std::string marker_;
  pid_t pid_;  // 0 once reaped
  Clock::time_point started_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_output_;
  UniqueFd exit_watch_;  // readable once the child has exited
};

std::expected<RunningChild, ChildFailure> RunningChild::start(const ChildCommand& command) {
  if (holds_nul(command)) return std::unexpected(ChildFailure{Stage::Start, EINVAL});
  auto in = make_pipe();
  if (!in) return std::unexpected(ChildFailure{Stage::Start, in.error()});
  auto out = make_pipe();
  if (!out) return std::unexpected(ChildFailure{Stage::Start, out.error()});
  auto err = make_pipe();
  if (!err) return std::unexpected(ChildFailure{Stage::Start, err.error()});
  if (!set_non_blocking(in->write_end.get()) || !set_non_blocking(out->read_end.get()) ||
      !set_non_blocking(err->read_end.get())) {
    return std::unexpected(ChildFailure{Stage::Start, errno});
  }

  install_process_guards();
  std::string marker = next_run_marker();
  const auto environment = marked_environment(command.environment, marker);
  RunSlot slot;
  std::expected<pid_t, int> started;
  {
    const std::scoped_lock lock(start_lock);
    if (!slot.claim()) return std::unexpected(ChildFailure{Stage::Start, EAGAIN});
    started = spawn(command, environment, {in->read_end.get(), out->write_end.get(), err->write_end.get()}, slot);
  }
  if (!started) return std::unexpected(ChildFailure{Stage::Start, started.error()});
  RunningChild child(std::move(slot), std::move(marker), *started, Clock::now());

  // Our copies of the child's ends go, so end of input is seen when the child
  // (and whatever it started) closes them.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  child.input_ = std::move(in->write_end);
  child.output_ = std::move(out->read_end);
  child.error_output_ = std::move(err->read_end);

  // Watched so that a run time bound also covers a child that closed its
  // streams but keeps running, and so that the run ends with the child even
  // when something it started holds its streams open.
  child.exit_watch_ = UniqueFd(open_exit_watch(child.pid_));
  if (!child.exit_watch_.is_open()) return std::unexpected(ChildFailure{Stage::Collect, errno});
  return child;
}

std::expected<void, ChildFailure> RunningChild::pump(std::string_view input, const ChildBounds& bounds,
                                                     ChildExit& outcome) {
  const auto deadline = bounds.run_time ? std::optional(started_ + *bounds.run_time) : std::nullopt;
  std::size_t written = 0;
  if (input.empty()) input_.reset();
  bool exited = false;
  bool watching_cancel = bounds.cancel != nullptr && bounds.cancel->fd >= 0 && bounds.cancel->poll;
  const auto over_bound = [&bounds](const std::string& sink) {
    return bounds.output_bytes && sink.size() > *bounds.output_bytes;
  };
  const auto fail = [](Stage stage, int error_number = 0) {
    return std::unexpected(ChildFailure{stage, error_number});
  };
  const auto write_input = [&]() -> int {
    const ssize_t sent = ::write(input_.get(), input.data() + written, input.size() - written);
    if (sent >= 0) {
      written += static_cast<std::size_t>(sent);
      if (written == input.size()) input_.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      return errno;
    }
    return 0;
  };

  // Output that outgrows the memory available ends the run like a failed read.
  try {
    while (!exited || output_.is_open() || error_output_.is_open()) {
      if (exited) {
        // The child has ended: what it wrote is in the pipes; whatever still
        // holds them open is a leftover of the run and is not waited for.
        if (input_.is_open()) {
          if (const int e = write_input(); e != 0) return fail(Stage::WriteInput, e);
          input_.reset();
        }
        if (const int e = drain_held(output_, outcome.output); e != 0) return fail(Stage::Collect, e);
        if (const int e = drain_held(error_output_, outcome.error_output); e != 0) return fail(Stage::Collect, e);
        if (over_bound(outcome.output) || over_bound(outcome.error_output)) return fail(Stage::OutputExceeded);
        output_.reset();
        error_output_.reset();
        break;
      }

      int timeout_ms = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return fail(Stage::TimedOut);
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX));
      }

      std::array<pollfd, 5> watched{};
      nfds_t count = 0;
      const auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
        if (!fd.is_open()) return nullptr;
        watched[count] = pollfd{fd.get(), events, 0};
        return &watched[count++];
      };
      const pollfd* input_poll = watch(input_, POLLOUT);
      const pollfd* output_poll = watch(output_, POLLIN);
      const pollfd* error_poll = watch(error_output_, POLLIN);
      const pollfd* exit_poll = watch(exit_watch_, POLLIN);
      pollfd* cancel_poll = nullptr;
      if (watching_cancel) {
        watched[count] = pollfd{bounds.cancel->fd, POLLIN, 0};
        cancel_poll = &watched[count++];
      }

      // Interrupted, the loop comes round again with the time left recomputed.
      const int ready = ::poll(watched.data(), count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(Stage::Collect, errno);
      }

      if (cancel_poll != nullptr && cancel_poll->revents != 0) {
        switch (bounds.cancel->poll()) {
          case CancelState::Running: break;
          case CancelState::StopWatching: watching_cancel = false; break;
          case CancelState::Cancelled: return fail(Stage::Cancelled);
        }
      }
      if (input_poll != nullptr && input_poll->revents != 0) {
        if (const int e = write_input(); e != 0) return fail(Stage::WriteInput, e);
      }
      if (output_poll != nullptr && output_poll->revents != 0) {
        if (const int e = drain_once(output_, outcome.output); e != 0) return fail(Stage::Collect, e);
        if (over_bound(outcome.output)) return fail(Stage::OutputExceeded);
      }
      if (error_poll != nullptr && error_poll->revents != 0) {
        if (const int e = drain_once(error_output_, outcome.error_output); e != 0) return fail(Stage::Collect, e);
        if (over_bound(outcome.error_output)) return fail(Stage::OutputExceeded);
      }
      if (exit_poll != nullptr && exit_poll->revents != 0) exited = true;
    }
  } catch (const std::bad_alloc&) {
    return fail(Stage::Collect, ENOMEM);
  }
  return {};
}

std::expected<int, ChildFailure> RunningChild::reap() {
  // The child has exited: it stays a zombie, holding its pid, group and
  // session ids, until the sweep has ended the rest of the run.
  sweep_leftovers(slot_, pid_, marker_);
  slot_.set(kClaimed);
  const pid_t pid = std::exchange(pid_, 0);
  int status = 0;
  if (retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(ChildFailure{Stage::Collect, errno});
  }
  return status;
}

void RunningChild::kill_and_reap() noexcept {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  if (exit_watch_.is_open()) {
    pollfd exit_poll{exit_watch_.get(), POLLIN, 0};
    static_cast<void>(retry_on_interrupt([&] { return ::poll(&exit_poll, 1, kReapLimitMs); }));
  }
  try {
    sweep_leftovers(slot_, pid_, marker_);
  } catch (...) {  // out of memory: the child's group is killed at least
  }
  slot_.set(kClaimed);
  int status = 0;
  static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid_, &status, WNOHANG); }));
  pid_ = 0;
}

}  // namespace

std::expected<ChildExit, ChildFailure> run_child(const ChildCommand& command, const ChildBounds& bounds) {
  auto child = RunningChild::start(command);
  if (!child) return std::unexpected(child.error());
  ChildExit result;
  if (auto pumped = child->pump(command.input, bounds, result); !pumped) return std::unexpected(pumped.error());
  result.wait_status = VK_TRY(child->reap());
  return result;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const auto name = signal_name(number); !name.empty()) text += " (" + std::string(name) + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace vk::os
