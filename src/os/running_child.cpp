#include "os/running_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>

#include "common/io.hpp"
#include "common/try.hpp"
#include "os/leftovers.hpp"

namespace vk::os {
namespace {

using Stage = ChildFailure::Stage;

std::unexpected<ChildFailure> fail(Stage stage, int error_number = 0) {
  return std::unexpected(ChildFailure{stage, error_number});
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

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

bool over_bound(const ChildBounds& bounds, const std::string& sink) {
  return bounds.output_bytes && sink.size() > *bounds.output_bytes;
}

// Drains one stream that poll found ready into `sink`, within the output bound.
std::expected<void, ChildFailure> drain_ready(UniqueFd& fd, std::string& sink, const ChildBounds& bounds) {
  if (const int e = drain_once(fd, sink); e != 0) return fail(Stage::Collect, e);
  if (over_bound(bounds, sink)) return fail(Stage::OutputExceeded);
  return {};
}

bool ready(const pollfd* watched) { return watched != nullptr && watched->revents != 0; }

}  // namespace

// What one pump works through: the input still to write, the bounds and
// where the output goes.
struct RunningChild::PumpState {
  std::string_view input;
  std::size_t written = 0;
  const ChildBounds& bounds;
  ChildExit& outcome;
  std::optional<Clock::time_point> deadline;
  const CancelWatch* cancel = nullptr;  // null once it is no longer watched
};

// The descriptors one round of the loop polls, and which is which.
struct RunningChild::PollSet {
  std::array<pollfd, 5> fds{};
  nfds_t count = 0;
  const pollfd* input = nullptr;
  const pollfd* output = nullptr;
  const pollfd* error = nullptr;
  const pollfd* exit = nullptr;
  const pollfd* cancel = nullptr;

  PollSet() = default;
  PollSet(const PollSet&) = delete;  // the members above point into fds
  PollSet& operator=(const PollSet&) = delete;

  const pollfd* add(int fd, short events) {
    if (fd < 0) return nullptr;
    fds[count] = pollfd{fd, events, 0};
    return &fds[count++];
  }
};

std::expected<RunningChild, ChildFailure> RunningChild::start(const ChildCommand& command, const Isolation* isolation) {
  if (holds_nul(command)) return fail(Stage::Start, EINVAL);
  auto in = make_pipe();
  if (!in) return fail(Stage::Start, in.error());
  auto out = make_pipe();
  if (!out) return fail(Stage::Start, out.error());
  auto err = make_pipe();
  if (!err) return fail(Stage::Start, err.error());
  if (!set_non_blocking(in->write_end.get()) || !set_non_blocking(out->read_end.get()) ||
      !set_non_blocking(err->read_end.get())) {
    return fail(Stage::Start, errno);
  }

  std::string marker = next_run_marker();
  const auto environment = marked_environment(command.environment, marker);
  RunSlot slot;
  if (!slot.claim()) return fail(Stage::Start, EAGAIN);
  auto started =
      spawn(command, environment, {in->read_end.get(), out->write_end.get(), err->write_end.get()}, isolation, slot);
  if (!started) return fail(Stage::Start, started.error());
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
  if (!child.exit_watch_.is_open()) return fail(Stage::Collect, errno);
  return child;
}

std::expected<void, ChildFailure> RunningChild::pump(std::string_view input, const ChildBounds& bounds,
                                                     ChildExit& outcome) {
  PumpState state{
      .input = input,
      .bounds = bounds,
      .outcome = outcome,
      .deadline = bounds.run_time ? std::optional(started_ + *bounds.run_time) : std::nullopt,
      .cancel = bounds.cancel != nullptr && bounds.cancel->fd >= 0 && bounds.cancel->poll ? bounds.cancel : nullptr};
  if (input.empty()) input_.reset();

  // Output that outgrows the memory available ends the run like a failed read.
  try {
    bool exited = false;
    while (!exited || output_.is_open() || error_output_.is_open()) {
      // The child has ended: what it wrote is in the pipes; whatever still
      // holds them open is a leftover of the run and is not waited for.
      if (exited) return take_held(state);
      exited = VK_TRY(pump_once(state));
    }
  } catch (const std::bad_alloc&) {
    return fail(Stage::Collect, ENOMEM);
  }
  return {};
}

std::expected<bool, ChildFailure> RunningChild::pump_once(PumpState& state) {
  int timeout_ms = -1;
  if (state.deadline) {
    const auto left = *state.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(Stage::TimedOut);
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX));
  }

  PollSet set;
  watch(state, set);
  // Interrupted, the loop comes round again with the time left recomputed.
  if (::poll(set.fds.data(), set.count, timeout_ms) < 0) {
    if (errno == EINTR) return false;
    return fail(Stage::Collect, errno);
  }
  return serve_ready(state, set);
}

void RunningChild::watch(const PumpState& state, PollSet& set) const {
  set.input = set.add(input_.get(), POLLOUT);
  set.output = set.add(output_.get(), POLLIN);
  set.error = set.add(error_output_.get(), POLLIN);
  set.exit = set.add(exit_watch_.get(), POLLIN);
  if (state.cancel != nullptr) set.cancel = set.add(state.cancel->fd, POLLIN);
}

std::expected<bool, ChildFailure> RunningChild::serve_ready(PumpState& state, const PollSet& set) {
  if (state.cancel != nullptr && ready(set.cancel)) {
    switch (state.cancel->poll()) {
      case CancelState::Running: break;
      case CancelState::StopWatching: state.cancel = nullptr; break;
      case CancelState::Cancelled: return fail(Stage::Cancelled);
    }
  }
  if (ready(set.input)) {
    if (const int e = write_input(state); e != 0) return fail(Stage::WriteInput, e);
  }
  if (ready(set.output)) VK_TRY(drain_ready(output_, state.outcome.output, state.bounds));
  if (ready(set.error)) VK_TRY(drain_ready(error_output_, state.outcome.error_output, state.bounds));
  return ready(set.exit);
}

std::expected<void, ChildFailure> RunningChild::take_held(PumpState& state) {
  if (input_.is_open()) {
    if (const int e = write_input(state); e != 0) return fail(Stage::WriteInput, e);
    input_.reset();
  }
  if (const int e = drain_held(output_, state.outcome.output); e != 0) return fail(Stage::Collect, e);
  if (const int e = drain_held(error_output_, state.outcome.error_output); e != 0) return fail(Stage::Collect, e);
  if (over_bound(state.bounds, state.outcome.output) || over_bound(state.bounds, state.outcome.error_output)) {
    return fail(Stage::OutputExceeded);
  }
  output_.reset();
  error_output_.reset();
  return {};
}

int RunningChild::write_input(PumpState& state) {
  const std::string_view input = state.input;
  const ssize_t sent = ::write(input_.get(), input.data() + state.written, input.size() - state.written);
  if (sent >= 0) {
    state.written += static_cast<std::size_t>(sent);
    if (state.written == input.size()) input_.reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    return errno;
  }
  return 0;
}

std::expected<int, ChildFailure> RunningChild::reap() {
  if (contained()) return reap_contained();
  // The child has exited: it stays a zombie, holding its pid, group and
  // session ids, until the sweep has ended the rest of the run.
  sweep_leftovers(slot_, pid_, marker_);
  slot_.set(kClaimed);
  const pid_t pid = std::exchange(pid_, 0);
  int status = 0;
  if (retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) return fail(Stage::Collect, errno);
  return status;
}

std::expected<int, ChildFailure> RunningChild::reap_contained() {
  // The init has ended, and with it everything in the run's namespaces; the
  // program's wait status is in the pipe.
  slot_.set(kClaimed);
  const pid_t pid = std::exchange(pid_, 0);
  int status = 0;
  const int reaped = retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); });
  const int wait_error = errno;
  if (reaped < 0) return fail(Stage::Collect, wait_error);
  init_stack_ = {};
  int program_status = 0;
  const ssize_t got = retry_on_interrupt([&] { return ::read(report_.get(), &program_status, sizeof program_status); });
  report_.reset();
  if (got != static_cast<ssize_t>(sizeof program_status)) return fail(Stage::Collect, ECHILD);
  return program_status;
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

}  // namespace vk::os
