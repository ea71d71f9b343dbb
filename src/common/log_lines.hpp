// Log lines for a descriptor that may stop taking them (standard error is a
// pipe whose reader may stall or never read): whoever posts a line never
// waits for the descriptor. One thread of the queue's own writes the lines in
// the order they were posted; when the queue is full a line is dropped and
// counted, and the next line that gets in is preceded by one saying how many
// were lost. The thread is never joined: a process may end while it is stuck
// in a write.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vk {

class LogLines {
 public:
  /// Bytes that may wait for the descriptor before lines are dropped.
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

  /// Lines for `fd`, which the caller keeps open for as long as lines may be
  /// written (for standard error: the life of the process).
  explicit LogLines(int fd, std::size_t capacity = kDefaultCapacity) noexcept;
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  LogLines(LogLines&&) = delete;
  LogLines& operator=(LogLines&&) = delete;
  /// Lines not yet written are let go; a write in progress is not waited for.
  ~LogLines();

  /// Queues `text` (one or more whole lines) for writing; never waits for the
  /// descriptor. When it does not fit, it is dropped and counted.
  void post(std::string text) noexcept;

  /// Waits until every line posted so far is written, or until the
  /// descriptor has taken nothing for `stall`; whether everything was written.
  bool drain(std::chrono::milliseconds stall) noexcept;

  /// How many lines were dropped so far.
  [[nodiscard]] std::size_t lost() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The line that stands for `count` dropped lines.
[[nodiscard]] std::string lost_lines_notice(std::size_t count);

/// Writes `text` to `fd` unless the descriptor takes nothing for `stall`
/// (waited for with poll, a page at most at a time, so that a write into a
/// full pipe does not block); whether all of it was written.
[[nodiscard]] bool write_unless_stalled(int fd, std::string_view text, std::chrono::milliseconds stall) noexcept;

}  // namespace vk
