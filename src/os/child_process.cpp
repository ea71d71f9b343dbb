#include "os/child_process.hpp"

#include <dlfcn.h>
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
#include "os/run_start.hpp"
#include "os/signal_names.hpp"

namespace vk::os {
namespace {

using Clock = std::chrono::steady_clock;
using Stage = ChildFailure::Stage;

// The environment entry that marks every process of one run: the child
// inherits it and so, unless they drop it, does everything it starts. Unique
// within the server's life, which is all that matters: only the server's own
// descendants are ever matched against it. Named outside the VELLUMARK_
// variables, which are the ones a service is told about.
constexpr std::string_view kRunMarkerName = "VK_SERVICE_RUN=";

// What every marker of this server's runs begins with: the name and the
// server's pid.
std::string run_marker_prefix() { return std::string(kRunMarkerName) + std::to_string(::getpid()) + "."; }

// ---------------------------------------------------------------------------
// Containment.
//
// Under Containment::Namespace every run gets a PID namespace of its own
// (inside a user namespace that maps the server's uid and gid to themselves
// when the server is unprivileged). Its first process is a small init of
// ours, which starts the program as its only child, waits for it and reports
// its wait status; when the init ends, the kernel ends everything else in the
// namespace, whatever it did to get away. The program is not the init
// itself: an init ignores the signals it sends itself, and a service that
// kills itself must still be seen dying of that signal.
//
// Under Containment::Tracked a run's processes are told by its marker, its
// process group and its session (see sweep_leftovers).

// How a contained run is started; fixed once containment is set up. The
// plan the run's first processes read points into the texts kept here.
struct Isolation {
  IsolationPlan plan;
  std::string uid_map;
  std::string gid_map;
  std::string placeholder;
  std::vector<std::string> hidden;
  std::vector<const char*> hidden_list;  // null-terminated
};

struct ContainmentState {
  Containment mode = Containment::Tracked;
  Isolation isolation;
  std::string placeholder_directory;
  ~ContainmentState() {
    if (!isolation.placeholder.empty()) ::unlink(isolation.placeholder.c_str());
    if (!placeholder_directory.empty()) ::rmdir(placeholder_directory.c_str());
  }
};

ContainmentState& containment_state() {
  static ContainmentState state;
  return state;
}
std::once_flag containment_once;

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

// The signals whose default action ends the server. When one of them ends
// it, every process any run started ends with it.
constexpr std::array kTerminatingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

// How long the handler goes on killing descendants that keep appearing.
constexpr int kHandlerKillLimitMs = 2000;

// The prefix of every run's marker in this server (see next_run_marker),
// kept where the handler can read it.
std::array<char, 48> marker_prefix{};

// Kills every run, then lets the signal take its default course (the handler
// was reset on entry and the signal is not blocked), so the server's exit
// status is what it would have been. A contained run ends with its init; a
// tracked run's processes are found as the sweep finds them, and nothing
// else below the server is touched.
extern "C" void end_with_server(int signal_number) {
  const bool contained = containment_state().mode == Containment::Namespace;
  std::array<pid_t, kRunSlots> runs{};
  std::size_t count = 0;
  for (const auto& slot : run_slots) {
    if (const pid_t pid = slot.load(std::memory_order_acquire); pid > 0) {
      if (!contained) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      runs[count++] = pid;
    }
  }
  if (!contained) kill_run_descendants(std::span(runs.data(), count), marker_prefix.data(), kHandlerKillLimitMs);
  ::raise(signal_number);
}

// The handler for each terminating signal still at its default action (an
// ignored one stays ignored). Tracked, the server also becomes a child
// subreaper, so that a process a run started is handed to the server rather
// than to init when its parent ends, and can be found and ended.
void install_process_guards(Containment mode) {
  const std::string prefix = run_marker_prefix();
  std::memcpy(marker_prefix.data(), prefix.data(), std::min(prefix.size(), marker_prefix.size() - 1));
  if (mode == Containment::Tracked) ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  for (const int number : kTerminatingSignals) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = &end_with_server;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    ::sigaction(number, &action, nullptr);
  }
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

std::string next_run_marker() {
  static std::atomic<unsigned long long> runs{0};
  return run_marker_prefix() + std::to_string(runs.fetch_add(1, std::memory_order_relaxed));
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

// The C library's clone itself. A sanitizer may interpose its own, which
// takes a clone for a fork and resets its books in the memory the new
// process shares with the server; the processes that start a run must never
// pass through it.
CloneFunction library_clone() noexcept {
  static const CloneFunction found = [] {
    void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return found;
}

// A stack for the processes that start a run, which share the server's
// memory: unmapped when let go, unless leaked because an init may still run
// on it.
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
  ~StackMapping() { release(); }

  [[nodiscard]] bool mapped() const noexcept { return base_ != MAP_FAILED; }
  // The top of part `part` (0 is the lowest), where a stack growing down starts.
  [[nodiscard]] char* top_of(std::size_t part) const noexcept { return static_cast<char*>(base_) + (part + 1) * kPart; }
  // Gives the mapping up without unmapping it.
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

// A started run: the pid the server waits for (the program itself, or the
// init of its namespaces), and for a contained run the init's report pipe and
// the stack it runs on.
struct Spawned {
  pid_t pid = 0;
  UniqueFd report;
  StackMapping stack;
};

// Blocks every signal for as long as it lives: no handler may run while a
// process sharing this thread's memory and stack is being started.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// Starts the init of a contained run (see start_init), which starts the
// program of `start` unless it has none (a probe of the namespaces), and
// records the init in `slot` before any signal can be taken. Returns once the
// program runs, or with the error of the attempt.
std::expected<Spawned, int> start_contained(ChildStart& start, const Isolation& isolation, RunSlot* slot) {
  StackMapping stack(2);
  if (!stack.mapped()) return std::unexpected(errno);
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  start.isolation = &isolation.plan;
  start.report = report->write_end.get();
  start.child_stack = stack.top_of(0);

  pid_t pid = -1;
  int error_number = 0;
  ssize_t got = -1;
  {
    const SignalsBlocked blocked;
    pid = library_clone()(&vk_start_init, stack.top_of(1), CLONE_VM | isolation.plan.clone_flags | SIGCHLD, &start);
    error_number = pid < 0 ? errno : 0;
    if (pid > 0 && slot != nullptr) slot->set(pid);
    report->write_end.reset();
    if (pid > 0)
      got = retry_on_interrupt([&] { return ::read(report->read_end.get(), &error_number, sizeof error_number); });
  }
  if (pid < 0) return std::unexpected(error_number);
  if (got != static_cast<ssize_t>(sizeof error_number) || error_number != 0) {
    int status = 0;
    static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }));
    if (slot != nullptr) slot->set(kClaimed);
    return std::unexpected(got == static_cast<ssize_t>(sizeof error_number) ? error_number : ECHILD);
  }
  return Spawned{pid, std::move(report->read_end), std::move(stack)};
}

// Starts the run's program with the three descriptors as its standard
// streams and no other, in a process group of its own, an empty signal mask
// and SIGPIPE at its default, and records the pid to wait for in `slot`
// before any signal can be taken. Returns it or the error number.
//
// Tracked, the program is a clone sharing the server's memory, the parent
// suspended until the program runs, as a spawn does; unlike a spawn it can
// set the parent-death signal, which must be set in the child itself.
// Contained, the init of its namespaces starts it that way.
std::expected<Spawned, int> spawn(const ChildCommand& command, const std::vector<std::string>& environment,
                                  std::array<int, 3> streams, RunSlot& slot) {
  const auto candidates = program_candidates(command.program);
  const auto argv = c_string_list(command.arguments, &command.program);
  const auto envp = c_string_list(environment);
  const auto candidate_list = c_string_list(candidates);
  ChildStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.candidates = candidate_list.data();
  start.directory = command.working_directory.c_str();
  for (std::size_t i = 0; i < streams.size(); ++i) start.streams[i] = streams[i];
  start.parent = ::getpid();
  const ContainmentState& state = containment_state();
  if (state.mode == Containment::Namespace) return start_contained(start, state.isolation, &slot);

  const StackMapping stack(1);
  if (!stack.mapped()) return std::unexpected(errno);
  pid_t pid = -1;
  int clone_error = 0;
  {
    const SignalsBlocked blocked;
    pid = library_clone()(&vk_start_child, stack.top_of(0), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    clone_error = errno;
    if (pid > 0) slot.set(pid);
  }
  if (pid < 0) return std::unexpected(clone_error);
  if (start.error != 0) {
    int status = 0;
    static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }));
    slot.set(kClaimed);
    return std::unexpected(start.error);
  }
  return Spawned{pid, {}, {}};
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
// A tracked run's leftovers are the server's descendants (the server is a
// child subreaper, so orphans stay below it) that
//   - carry the run's marker in the environment they were started with, or
//   - are in the process group or the session named after the run's child
//     (the child is still a zombie while this runs, so its pid, and with it
//     that group and session id, cannot have been reused), or
//   - were killed by an earlier pass of this sweep (zombies show no
//     environment).
// The subtrees under the other runs' live children are never entered: all
// of a live child's descendants are its run's. A process that both dropped
// the marker and left the run's group and session cannot be told from one
// the server did not start (a process of the host's, inherited across exec,
// or something such a process started), and is left alone: only a contained
// run catches it.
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
    auto pruned = slot.other_children();
    pruned.push_back(child);
    for (const ProcessStat& process : descendants(self, pruned)) {
      const bool ours = killed.contains(process.pid) || process.group == child || process.session == child ||
                        (process.state != 'Z' && environment_holds(process.pid, marker));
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
        exit_watch_(std::move(other.exit_watch_)),
        report_(std::move(other.report_)),
        init_stack_(std::move(other.init_stack_)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  ~RunningChild() {
    if (pid_ > 0) kill_and_reap();
  }

 private:
  RunningChild(RunSlot slot, std::string marker, pid_t pid, Clock::time_point started)
      : slot_(std::move(slot)), marker_(std::move(marker)), pid_(pid), started_(started) {}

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

  static_cast<void>(set_up_containment(Containment::Namespace, {}));
  std::string marker = next_run_marker();
  const auto environment = marked_environment(command.environment, marker);
  RunSlot slot;
  if (!slot.claim()) return std::unexpected(ChildFailure{Stage::Start, EAGAIN});
  auto started = spawn(command, environment, {in->read_end.get(), out->write_end.get(), err->write_end.get()}, slot);
  if (!started) return std::unexpected(ChildFailure{Stage::Start, started.error()});
  RunningChild child(std::move(slot), std::move(marker), started->pid, Clock::now());
  child.report_ = std::move(started->report);
  child.init_stack_ = std::move(started->stack);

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
  if (contained()) {
    // The init has ended, and with it everything in the run's namespaces;
    // the program's wait status is in the pipe.
    slot_.set(kClaimed);
    const pid_t pid = std::exchange(pid_, 0);
    int status = 0;
    const int reaped = retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); });
    const int wait_error = errno;
    if (reaped < 0) return std::unexpected(ChildFailure{Stage::Collect, wait_error});
    init_stack_ = {};
    int program_status = 0;
    const ssize_t got =
        retry_on_interrupt([&] { return ::read(report_.get(), &program_status, sizeof program_status); });
    report_.reset();
    if (got != static_cast<ssize_t>(sizeof program_status))
      return std::unexpected(ChildFailure{Stage::Collect, ECHILD});
    return program_status;
  }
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
  if (!contained()) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  if (exit_watch_.is_open()) {
    pollfd exit_poll{exit_watch_.get(), POLLIN, 0};
    static_cast<void>(retry_on_interrupt([&] { return ::poll(&exit_poll, 1, kReapLimitMs); }));
  }
  if (!contained()) {
    try {
      sweep_leftovers(slot_, pid_, marker_);
    } catch (...) {  // out of memory: the child's group is killed at least
    }
  }
  slot_.set(kClaimed);
  int status = 0;
  const int reaped = retry_on_interrupt([&] { return ::waitpid(pid_, &status, WNOHANG); });
  // An init that has not ended may still run on its stack.
  if (reaped != pid_) init_stack_.leak();
  pid_ = 0;
}

// An empty file that only root may read, in a directory of its own, to be
// bound over the files a run must not open; false when it cannot be made.
bool make_placeholder(ContainmentState& state) {
  const char* base = std::getenv("TMPDIR");
  std::string directory =
      std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/vk-service-mcp-server.XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) return false;
  state.placeholder_directory = directory;
  const std::string file = directory + "/hidden";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  state.isolation.placeholder = file;
  return true;
}

// Whether runs can be contained as `isolation` says: a probe starts an init
// with it and no program.
bool namespaces_work(const Isolation& isolation) {
  ChildStart probe;
  probe.parent = ::getpid();
  auto started = start_contained(probe, isolation, nullptr);
  if (!started) return false;
  int status = 0;
  static_cast<void>(retry_on_interrupt([&] { return ::waitpid(started->pid, &status, 0); }));
  return true;
}

void configure_containment(Containment wanted, std::span<const std::string> hidden_files) {
  ContainmentState& state = containment_state();
  state.mode = Containment::Tracked;
  if (wanted == Containment::Namespace) {
    Isolation& isolation = state.isolation;
    IsolationPlan& plan = isolation.plan;
    plan.server = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
    plan.clone_flags = CLONE_NEWPID;
    // Root needs no user namespace, and one would cost it its power over
    // files whose owners the namespace does not map.
    if (::geteuid() != 0) {
      plan.clone_flags |= CLONE_NEWUSER;
      isolation.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
      isolation.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    }
    for (const auto& file : hidden_files) {
      char resolved[PATH_MAX];
      if (::realpath(file.c_str(), resolved) != nullptr) isolation.hidden.emplace_back(resolved);
    }
    if (!isolation.hidden.empty() && make_placeholder(state)) plan.clone_flags |= CLONE_NEWNS;
    if ((plan.clone_flags & CLONE_NEWNS) == 0) isolation.hidden.clear();
    for (const auto& path : isolation.hidden) isolation.hidden_list.push_back(path.c_str());
    isolation.hidden_list.push_back(nullptr);
    plan.uid_map = isolation.uid_map.c_str();
    plan.gid_map = isolation.gid_map.c_str();
    plan.placeholder = isolation.placeholder.c_str();
    plan.hidden = isolation.hidden_list.data();
    plan.clone = library_clone();
    if (plan.server >= 0 && namespaces_work(isolation)) {
      state.mode = Containment::Namespace;
    }
  }
  install_process_guards(state.mode);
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

Containment set_up_containment(Containment wanted, std::span<const std::string> hidden_files) {
  std::call_once(containment_once, [&] { configure_containment(wanted, hidden_files); });
  return containment_state().mode;
}

std::string_view containment_name(Containment containment) noexcept {
  return containment == Containment::Namespace ? "namespace" : "tracked";
}

std::optional<Containment> containment_from_name(std::string_view name) noexcept {
  if (name == "namespace") return Containment::Namespace;
  if (name == "tracked") return Containment::Tracked;
  return std::nullopt;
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
