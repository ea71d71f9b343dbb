/*
 * Reads the process tree from /proc with plain system calls into fixed buffers, with no allocation
 * outside descendants and environment_holds. ProcPath builds paths, open_read and read_some retry
 * on EINTR, and NumberList parses pid lists read in pieces. for_each_child lists one parent's
 * children, which descendants extends to a whole subtree. kill_run_descendants combines child
 * listing, stat and environment checks to kill a run's processes from a signal path.
 */
#include "os/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/unique_fd.hpp"

namespace vk::os {
namespace {

// A path such as "/proc/123/task/456/children" built in a fixed buffer, for
// code that may run in a signal handler (no allocation, no stdio).
class ProcPath {
 public:
  // Characters that do not fit are dropped, so an overlong path is truncated instead of
  // overflowing.
  ProcPath& text(std::string_view part) noexcept {
    for (const char c : part) put(c);
    return *this;
  }
  // Digits are stored least significant first, then put back in reverse. For 456, `digits` holds
  // 6, 5, 4 and put receives 4, 5, 6. The do loop makes 0 come out as "0".
  ProcPath& number(long value) noexcept {
    std::array<char, 24> digits{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < digits.size());
    while (count > 0) put(digits[--count]);
    return *this;
  }
  // put always leaves one byte free, so the terminator written at length_ stays inside the buffer.
  const char* c_str() noexcept {
    buffer_[length_] = '\0';
    return buffer_.data();
  }

 private:
  void put(char c) noexcept {
    if (length_ + 1 < buffer_.size()) buffer_[length_++] = c;
  }
  std::array<char, 96> buffer_{};
  std::size_t length_ = 0;
};

// O_CLOEXEC keeps the descriptor from passing into a program started with exec.
int open_read(const char* path, int flags = 0) noexcept {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) noexcept {
  ssize_t count = -1;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// Parses the decimal numbers of a stream read in pieces, a number possibly
// cut between two pieces.
class NumberList {
 public:
  template <typename Each>
  void feed(const char* data, std::size_t size, Each each) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c >= '0' && c <= '9') {
        // A number beyond any pid is no pid: it is passed over, not wrapped.
        if (value_ > kLargestPid / 10) {
          too_large_ = true;
        } else {
          value_ = value_ * 10 + (c - '0');
        }
        in_number_ = true;
      } else {
        finish(each);
      }
    }
  }
  // Called at each non-digit and once after the last piece, so a number that ends the stream is
  // still delivered.
  template <typename Each>
  void finish(Each each) noexcept {
    // With kLargestPid / 10 = 214748364, the digits of 2147483648 reach 214748364 before the last
    // digit. That digit makes 2147483648, and this test drops it.
    if (in_number_ && !too_large_ && value_ <= kLargestPid) each(static_cast<pid_t>(value_));
    value_ = 0;
    in_number_ = false;
    too_large_ = false;
  }

 private:
  static constexpr long kLargestPid = 0x7fffffff;
  long value_ = 0;
  bool in_number_ = false;
  bool too_large_ = false;
};

// Calls `each(name)` for each entry of directory `path` whose name is a
// number; false when the directory cannot be opened.
template <typename Each>
bool for_each_numbered_entry(const char* path, Each each) noexcept {
  const UniqueFd directory(open_read(path, O_DIRECTORY));
  if (!directory.is_open()) return false;
  alignas(dirent64) std::array<char, 4096> buffer;
  for (;;) {
    const long count = ::syscall(SYS_getdents64, directory.get(), buffer.data(), buffer.size());
    if (count <= 0) return true;
    for (long offset = 0; offset < count;) {
      unsigned short record_length = 0;
      // d_reclen is copied out instead of being read through a dirent64 pointer, and the offset
      // advances by it.
      std::memcpy(&record_length, buffer.data() + offset + offsetof(dirent64, d_reclen), sizeof record_length);
      const char* name = buffer.data() + offset + offsetof(dirent64, d_name);
      long number = 0;
      bool numeric = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        number = number * 10 + (*c - '0');
      }
      if (numeric) each(static_cast<pid_t>(number));
      offset += record_length;
    }
  }
}

// Children of `parent` from the per-thread children files; false when the
// kernel offers no such file.
bool visit_children_files(pid_t parent, ChildVisitor visit, void* context) noexcept {
  // Stays true unless the main thread's children file is missing. If the task directory cannot be
  // opened, nothing is visited and true is still returned, so no /proc scan follows.
  bool offered = true;
  ProcPath tasks;
  tasks.text("/proc/").number(parent).text("/task");
  for_each_numbered_entry(tasks.c_str(), [&](pid_t task) noexcept {
    ProcPath children;
    children.text("/proc/").number(parent).text("/task/").number(task).text("/children");
    const UniqueFd file(open_read(children.c_str()));
    if (!file.is_open()) {
      // A missing file for another thread only means that thread has ended. A missing file for the
      // thread whose tid equals the pid means the kernel lacks these files.
      if (errno == ENOENT && task == parent) offered = false;
      return;
    }
    NumberList numbers;
    const auto each = [&](pid_t child) noexcept { visit(context, child); };
    std::array<char, 1024> buffer;
    for (ssize_t count; (count = read_some(file.get(), buffer.data(), buffer.size())) > 0;) {
      numbers.feed(buffer.data(), static_cast<std::size_t>(count), each);
    }
    numbers.finish(each);
  });
  return offered;
}

void sleep_one_millisecond() noexcept {
  const timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

bool read_process_stat(pid_t pid, ProcessStat& stat) noexcept {
  ProcPath path;
  path.text("/proc/").number(pid).text("/stat");
  const UniqueFd file(open_read(path.c_str()));
  if (!file.is_open()) return false;
  std::array<char, 512> buffer{};
  const ssize_t count = read_some(file.get(), buffer.data(), buffer.size() - 1);
  if (count <= 0) return false;
  // "pid (name) state parent group session ...": the name may hold anything,
  // so the fields after it are found from its last ')'.
  const char* end = buffer.data() + count;
  const char* close = nullptr;
  for (const char* c = buffer.data(); c != end; ++c) {
    if (*c == ')') close = c;
  }
  // The last ')' is followed by a space, the state letter, a space and the parent field. For "7
  // (a) b) S 1 7 7" the ')' after b is used: the state is 'S', the parent 1, the group 7 and the
  // session 7.
  if (close == nullptr || end - close < 4) return false;
  stat.pid = pid;
  stat.state = close[2];
  std::array<long, 3> fields{};
  std::size_t field = 0;
  NumberList numbers;
  const auto each = [&](pid_t value) noexcept {
    if (field < fields.size()) fields[field++] = value;
  };
  numbers.feed(close + 4, static_cast<std::size_t>(end - (close + 4)), each);
  numbers.finish(each);
  // Fewer than three numbers after the state means the line was cut short.
  if (field < fields.size()) return false;
  stat.parent = static_cast<pid_t>(fields[0]);
  stat.group = static_cast<pid_t>(fields[1]);
  stat.session = static_cast<pid_t>(fields[2]);
  return true;
}

void for_each_child(pid_t parent, ChildVisitor visit, void* context) noexcept {
  if (visit_children_files(parent, visit, context)) return;
  for_each_numbered_entry("/proc", [&](pid_t pid) noexcept {
    ProcessStat stat;
    if (read_process_stat(pid, stat) && stat.parent == parent) visit(context, pid);
  });
}

std::vector<ProcessStat> descendants(pid_t root, std::span<const pid_t> pruned) {
  std::vector<pid_t> found;
  // A captureless lambda, so it converts to the ChildVisitor pointer. Being noexcept, it must
  // catch an allocation failure itself, and the child is then missed.
  const auto collect = [](void* list, pid_t child) noexcept {
    try {
      static_cast<std::vector<pid_t>*>(list)->push_back(child);
    } catch (...) {  // out of memory: the next pass finds it
    }
  };
  std::vector<ProcessStat> result;
  std::vector<pid_t> queue{root};
  // Pops from the back, so the walk is depth first. Each child enters `result` before it is
  // queued, which keeps parents before their children.
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    found.clear();
    for_each_child(parent, collect, &found);
    for (const pid_t child : found) {
      if (std::ranges::find(pruned, child) != pruned.end()) continue;
      ProcessStat stat;
      // A child that has already gone is left out, and so is everything below it.
      if (!read_process_stat(child, stat)) continue;
      result.push_back(stat);
      queue.push_back(child);
    }
  }
  return result;
}

namespace {

// Whether the environment `pid` was started with holds an entry that is
// `text` (`whole`) or begins with it. Read through a fixed buffer, one
// byte at a time against `text`: async-signal-safe.
bool environment_matches(pid_t pid, std::string_view text, bool whole) noexcept {
  ProcPath path;
  path.text("/proc/").number(pid).text("/environ");
  const UniqueFd file(open_read(path.c_str()));
  if (!file.is_open()) return false;
  std::size_t matched = 0;
  bool comparing = true;  // the entry read so far begins as `text` does
  std::array<char, 1024> buffer;
  for (ssize_t count; (count = read_some(file.get(), buffer.data(), buffer.size())) > 0;) {
    for (ssize_t i = 0; i < count; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      // A NUL ends an entry. With text "A=1" and `whole` set, the environment "A=12\0A=1\0" goes
      // like this: the first entry reaches matched 3, the '2' clears comparing and the NUL resets.
      // The second entry then matches.
      if (c == '\0') {
        if (comparing && matched == text.size()) return true;
        matched = 0;
        comparing = true;
      } else if (comparing) {
        comparing = matched < text.size() && c == text[matched];
        if (comparing && ++matched == text.size() && !whole) return true;
      }
    }
  }
  // The last entry may lack its NUL.
  return comparing && matched == text.size() && matched != 0;
}

}  // namespace

bool environment_holds(pid_t pid, std::string_view entry) { return environment_matches(pid, entry, true); }

bool environment_has_prefix(pid_t pid, const char* prefix) noexcept {
  std::size_t length = 0;
  while (prefix[length] != '\0') ++length;
  // An empty prefix matches every process without reading anything.
  return length == 0 || environment_matches(pid, std::string_view(prefix, length), false);
}

void kill_run_descendants(std::span<const pid_t> runs, const char* marker_prefix, int limit_ms) noexcept {
  // The visitor is a plain function pointer, so the pass's inputs and its result travel in this
  // struct through `context`.
  struct Pass {
    std::span<const pid_t> runs;
    const char* marker_prefix;
    bool alive;
  } pass{runs, marker_prefix, false};
  // Runs at most limit_ms + 1 passes, with 1 ms of sleep between them. Scan time is not counted.
  for (int round = 0; round <= limit_ms; ++round) {
    pass.alive = false;
    // Only direct children are examined. A killed process's children become this process's
    // children and are found by a later pass.
    for_each_child(
        ::getpid(),
        [](void* context, pid_t child) noexcept {
          auto& current = *static_cast<Pass*>(context);
          ProcessStat stat;
          // Zombies are neither reaped nor counted as alive here.
          if (!read_process_stat(child, stat) || stat.state == 'Z') return;
          bool ours = environment_has_prefix(child, current.marker_prefix);
          for (const pid_t run : current.runs) {
            ours = ours || run == child || run == stat.group || run == stat.session;
          }
          if (!ours) return;
          ::kill(child, SIGKILL);
          current.alive = true;
        },
        &pass);
    if (!pass.alive) return;
    sleep_one_millisecond();
  }
}

}  // namespace vk::os
