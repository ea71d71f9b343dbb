#include "semantic_authority/fuseki_backend/child_process.hpp"

#include "semantic_authority/fuseki_backend/signal_names.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/io.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are close-on-exec: the child receives its ends only through the
// dup2 file actions, as descriptors 0, 1 and 2.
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

// Starts the child in its own process group with the three pipe ends as its
// standard streams and no other descriptor, signals at their defaults for
// SIGPIPE and an empty signal mask. Returns the pid or the error number.
std::expected<pid_t, int> spawn(const ChildCommand& command, int stdin_fd, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(rc);
  }

  sigset_t empty_mask;
  sigset_t default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);

  int rc = 0;
  const auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  step(::posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO));
  step(::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO));
  step(::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO));
  step(::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
  step(::posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str()));
  step(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(::posix_spawnattr_setpgroup(&attributes, 0));
  step(::posix_spawnattr_setsigmask(&attributes, &empty_mask));
  step(::posix_spawnattr_setsigdefault(&attributes, &default_signals));

  pid_t pid = -1;
  if (rc == 0) {
    const auto argv = c_string_list(command.arguments, &command.program);
    const auto envp = c_string_list(command.environment);
    rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// The child being run, for the handler below; 0 when there is none. Cleared
// before the child is reaped, so that it never names a reused pid.
volatile sig_atomic_t running_child = 0;

// The signals whose default action ends the server. When one of them ends
// it, the running child and its process group end with it.
constexpr std::array kTerminatingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

// Kills the running child and its group, then lets the signal take its
// default course (the handler was reset on entry and the signal is not
// blocked), so the server's exit status is what it would have been.
extern "C" void end_with_server(int signal_number) {
  if (const pid_t pid = running_child; pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ::raise(signal_number);
}

// Installs the handler for each terminating signal still at its default
// action (an ignored one stays ignored); once per process.
void install_end_with_server() {
  static std::once_flag installed;
  std::call_once(installed, [] {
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

// Blocks the terminating signals while alive, so that no signal falls
// between a child's start and its being recorded in `running_child`.
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : kTerminatingSignals) sigaddset(&blocked, number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~TerminatingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Whether any text the child is started with holds a NUL byte, which would
// silently cut it short.
bool holds_nul(const ChildCommand& command) {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  return has_nul(command.program) || has_nul(command.working_directory) ||
         std::ranges::any_of(command.arguments, has_nul) || std::ranges::any_of(command.environment, has_nul);
}

// A pidfd for `pid` (close-on-exec by construction). Called through syscall()
// because this C library's <sys/pidfd.h> lacks C++ linkage markers.
int open_exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int wait_for(pid_t pid, int& status) {
  return retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0 ? errno : 0;
}

// How long a killed child is waited for before it is left to be adopted.
constexpr int kReapLimitMs = 10000;

// Kills the child, by pid (it may have left its group) and with everything
// it started (its process group), then reaps it, waiting a bounded time.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  running_child = 0;
  if (const UniqueFd watch(open_exit_watch(pid)); watch.is_open()) {
    pollfd exit_poll{watch.get(), POLLIN, 0};
    static_cast<void>(retry_on_interrupt([&] { return ::poll(&exit_poll, 1, kReapLimitMs); }));
  }
  int status = 0;
  static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, WNOHANG); }));
}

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

using Stage = ChildFailure::Stage;

// A started child and our ends of its pipes. Until it is reaped, letting it
// go kills the child and its group and reaps it, so no path leaves it behind.
class RunningChild {
 public:
  // Spawns `command` with its standard streams on fresh pipes, in a process
  // group of its own, and watches for its exit.
  static std::expected<RunningChild, ChildFailure> start(const ChildCommand& command);

  // Feeds `input` and drains both outputs into `outcome` in one poll loop, until
  // the child has exited and closed both outputs; within `bounds`.
  std::expected<void, ChildFailure> pump(std::string_view input, const ChildBounds& bounds, ChildExit& outcome);

  // The wait status of the child, which pump saw exit.
  std::expected<int, ChildFailure> reap();

  RunningChild(RunningChild&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        started_(other.started_),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)),
        error_output_(std::move(other.error_output_)),
        exit_watch_(std::move(other.exit_watch_)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  ~RunningChild() {
    if (pid_ > 0) kill_and_reap(pid_);
  }

 private:
  RunningChild(pid_t pid, Clock::time_point started) : pid_(pid), started_(started) {}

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

  install_end_with_server();
  std::expected<pid_t, int> started;
  {
    const TerminatingSignalsBlocked blocked;
    started = spawn(command, in->read_end.get(), out->write_end.get(), err->write_end.get());
    if (started) running_child = *started;
  }
  if (!started) return std::unexpected(ChildFailure{Stage::Start, started.error()});
  RunningChild child(*started, Clock::now());

  // Our copies of the child's ends go, so end of input is seen when the child
  // (and whatever it started) closes them.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  child.input_ = std::move(in->write_end);
  child.output_ = std::move(out->read_end);
  child.error_output_ = std::move(err->read_end);

  // Watched so that a run time bound also covers a child that closed its
  // streams but keeps running.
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
  const auto over_bound = [&bounds](const std::string& sink) {
    return bounds.output_bytes && sink.size() > *bounds.output_bytes;
  };
  const auto fail = [](Stage stage, int error_number = 0) {
    return std::unexpected(ChildFailure{stage, error_number});
  };

  // Output that outgrows the memory available ends the run like a failed read.
  try {
    while (input_.is_open() || output_.is_open() || error_output_.is_open() || !exited) {
      int timeout_ms = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return fail(Stage::TimedOut);
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX));
      }

      std::array<pollfd, 4> watched{};
      nfds_t count = 0;
      const auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
        if (!fd.is_open()) return nullptr;
        watched[count] = pollfd{fd.get(), events, 0};
        return &watched[count++];
      };
      const pollfd* input_poll = watch(input_, POLLOUT);
      const pollfd* output_poll = watch(output_, POLLIN);
      const pollfd* error_poll = watch(error_output_, POLLIN);
      const pollfd* exit_poll = exited ? nullptr : watch(exit_watch_, POLLIN);

      // Interrupted, the loop comes round again with the time left recomputed.
      const int ready = ::poll(watched.data(), count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(Stage::Collect, errno);
      }

      if (input_poll != nullptr && input_poll->revents != 0) {
        const ssize_t sent = ::write(input_.get(), input.data() + written, input.size() - written);
        if (sent >= 0) {
          written += static_cast<std::size_t>(sent);
          if (written == input.size()) input_.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          return fail(Stage::WriteInput, errno);
        }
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
  // The child has exited (it is a zombie until this wait), so this returns at once.
  running_child = 0;
  const pid_t pid = std::exchange(pid_, 0);
  int status = 0;
  if (const int e = wait_for(pid, status); e != 0) return std::unexpected(ChildFailure{Stage::Collect, e});
  return status;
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

}  // namespace vk::semantic_authority::fuseki_backend
