#include "common/log_lines.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/io.hpp"

namespace vk {

struct LogLines::State {
  State(int descriptor, std::size_t bound) : fd(descriptor), capacity(bound) {}

  const int fd;
  const std::size_t capacity;
  std::mutex lock;
  std::condition_variable ready;    // a line was queued, or the queue closed
  std::condition_variable written;  // the writer finished a line
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t pushed = 0;      // entries queued so far
  std::size_t done = 0;        // entries written (or failed) so far
  std::size_t unreported = 0;  // lines dropped since the last notice
  std::size_t lost = 0;        // lines dropped in all
  bool started = false;        // the writer thread runs
  bool broken = false;         // the writer thread could not be started
  bool closed = false;

  void write_lines() {
    std::unique_lock hold(lock);
    while (true) {
      ready.wait(hold, [&] { return closed || !queue.empty(); });
      if (closed) return;
      std::string text = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= text.size();
      hold.unlock();
      // A descriptor that refuses the line (closed, its reader gone) loses
      // it; nothing else is to be done about it.
      (void)write_all(fd, text);
      text = std::string();
      hold.lock();
      ++done;
      written.notify_all();
    }
  }
};

namespace {

std::size_t line_count(std::string_view text) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ranges::count(text, '\n')));
}

}  // namespace

std::string lost_lines_notice(std::size_t count) {
  return "log lines lost: " + std::to_string(count) + " (standard error did not take them in time)\n";
}

LogLines::LogLines(int fd, std::size_t capacity) noexcept {
  try {
    state_ = std::make_shared<State>(fd, capacity);
  } catch (const std::bad_alloc&) {
    // Without a state every line is dropped, uncounted.
  }
}

LogLines::~LogLines() {
  if (!state_) return;
  {
    const std::lock_guard hold(state_->lock);
    state_->closed = true;
  }
  state_->ready.notify_all();
}

void LogLines::post(std::string text) noexcept {
  if (!state_ || text.empty()) return;
  State& state = *state_;
  std::unique_lock hold(state.lock);
  if (!state.started && !state.broken) {
    // The writer starts with every signal blocked, so that none meant for
    // the process (SIGTERM, say, which over HTTP is taken from a descriptor
    // in the threads that block it) is ever delivered to it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      std::thread([shared = state_] { shared->write_lines(); }).detach();
      state.started = true;
    } catch (const std::system_error&) {
      state.broken = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  try {
    std::string notice = state.unreported != 0 ? lost_lines_notice(state.unreported) : std::string();
    if (state.broken || state.queued_bytes + notice.size() + text.size() > state.capacity) {
      const std::size_t lines = line_count(text);
      state.unreported += lines;
      state.lost += lines;
      return;
    }
    if (!notice.empty()) {
      state.queue.push_back(std::move(notice));
      state.queued_bytes += state.queue.back().size();
      ++state.pushed;
      state.unreported = 0;
    }
    state.queue.push_back(std::move(text));
    state.queued_bytes += state.queue.back().size();
    ++state.pushed;
  } catch (const std::bad_alloc&) {
    ++state.unreported;
    ++state.lost;
    return;
  }
  hold.unlock();
  state.ready.notify_one();
}

bool LogLines::drain(std::chrono::milliseconds stall) noexcept {
  if (!state_) return true;
  State& state = *state_;
  std::unique_lock hold(state.lock);
  const std::size_t target = state.pushed;
  while (state.done < target) {
    const std::size_t before = state.done;
    if (!state.written.wait_for(hold, stall, [&] { return state.done != before; })) return false;
  }
  return true;
}

std::size_t LogLines::lost() const noexcept {
  if (!state_) return 0;
  const std::lock_guard hold(state_->lock);
  return state_->lost;
}

bool write_unless_stalled(int fd, std::string_view text, std::chrono::milliseconds stall) noexcept {
  while (!text.empty()) {
    pollfd output{fd, POLLOUT, 0};
    const int ready = retry_on_interrupt([&] { return ::poll(&output, 1, static_cast<int>(stall.count())); });
    if (ready <= 0 || (output.revents & POLLOUT) == 0) return false;
    // A pipe that polls writable has a page free: a write of at most that
    // much goes in without waiting.
    const std::size_t chunk = std::min<std::size_t>(text.size(), PIPE_BUF);
    const ssize_t n = retry_on_interrupt([&] { return ::write(fd, text.data(), chunk); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vk
