/*
 * Starts a run's first process as a clone that shares the server's memory, on a small stack mapped
 * here, with every signal of the calling thread blocked around the clone call. spawn turns the
 * command, environment and program candidates into null-terminated C string arrays inside a
 * ChildStart, then hands it to start_tracked or start_contained. Those arrays are spawn's locals,
 * so they outlive each path's clone call and, for a contained run, the wait for the init's report.
 * Both paths record the new pid in the slot before signals are unblocked; on a failed start they
 * wait for the clone and set the slot back to kClaimed.
 */
#include "os/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/io.hpp"
#include "os/child_types.hpp"

namespace vk::os {
namespace {

// The pointers point into `texts` and `first`, which must outlive the list; the reserve of two
// extra covers `first` and the closing null.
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
  // Example: with PATH "/bin::/usr/bin" and program "ls" the candidates are "/bin/ls", "ls" (an
  // empty directory keeps the bare name) and "/usr/bin/ls"; an unset PATH falls back to
  // "/bin:/usr/bin".
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (std::size_t start = 0;;) {
    // find gives npos after the last colon; the min clamps it so the last directory runs to the
    // end of the text.
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string_view directory = directories.substr(start, end - start);
    candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
    if (end == directories.size()) break;
    start = end + 1;
  }
  return candidates;
}

// Blocks every signal for as long as it lives: no handler may run while a
// process sharing this thread's memory and stack is being started.
class SignalsBlocked {
 public:
  // Only the calling thread's mask changes; the previous mask is kept so the destructor puts it
  // back exactly.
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

// Starts the program as a clone that shares the server's memory, the parent
// suspended until it runs; see spawn.
std::expected<Spawned, int> start_tracked(ChildStart& start, const RunSlot& slot) {
  // One 64 KiB part; its top is where the clone's stack starts growing down. It is unmapped on
  // return, after the clone no longer runs on it.
  const StackMapping stack(1);
  if (!stack.mapped()) return std::unexpected(errno);
  pid_t pid = -1;
  int clone_error = 0;
  {
    const SignalsBlocked blocked;
    // CLONE_VFORK makes this call return only once the clone has exec'd or exited; SIGCHLD as its
    // exit signal lets a plain waitpid reap it. errno is taken at once, before anything else can
    // change it.
    pid = library_clone()(&vk_start_child, stack.top_of(0), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    clone_error = errno;
    if (pid > 0) slot.set(pid);
  }
  if (pid < 0) return std::unexpected(clone_error);
  // The clone shares this memory, so an error it stored in `start` is seen here; the clone is
  // reaped so no zombie keeps the pid.
  if (start.error != 0) {
    int status = 0;
    static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }));
    slot.set(kClaimed);
    return std::unexpected(start.error);
  }
  return Spawned{pid, {}, {}};
}

}  // namespace

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

CloneFunction library_clone() noexcept {
  static const CloneFunction found = [] {
    // RTLD_NOLOAD only finds a libc already loaded; looking the symbol up in that library gets its
    // own clone rather than an interposed one, and &::clone is the fallback.
    void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return found;
}

std::expected<Spawned, int> start_contained(ChildStart& start, const Isolation& isolation, const RunSlot* slot) {
  // Part 0 is the stack for the program's clone (start.child_stack), part 1 the init's own.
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
    // The parent's copy of the write end goes before the read, so if the init exits without
    // reporting, the read sees end of input instead of blocking.
    report->write_end.reset();
    if (pid > 0)
      got = retry_on_interrupt([&] { return ::read(report->read_end.get(), &error_number, sizeof error_number); });
  }
  if (pid < 0) return std::unexpected(error_number);
  // Anything but a full, zero error number means the program is not running; the init is reaped,
  // and ECHILD stands in for a report that never arrived.
  if (got != static_cast<ssize_t>(sizeof error_number) || error_number != 0) {
    int status = 0;
    static_cast<void>(retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); }));
    if (slot != nullptr) slot->set(kClaimed);
    return std::unexpected(got == static_cast<ssize_t>(sizeof error_number) ? error_number : ECHILD);
  }
  // The read end and the stack stay with the caller: the init still runs on this stack and later
  // reports the program's wait status on this pipe.
  return Spawned{pid, std::move(report->read_end), std::move(stack)};
}

std::expected<Spawned, int> spawn(const ChildCommand& command, const std::vector<std::string>& environment,
                                  std::array<int, 3> streams, const Isolation* isolation, const RunSlot& slot) {
  const auto candidates = program_candidates(command.program);
  const auto argv = c_string_list(command.arguments, &command.program);
  const auto envp = c_string_list(environment);
  const auto candidate_list = c_string_list(candidates);
  ChildStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.candidates = candidate_list.data();
  start.directory = command.working_directory.c_str();
  // Element i becomes descriptor i of the program: input, output, error output.
  for (std::size_t i = 0; i < streams.size(); ++i) start.streams[i] = streams[i];
  start.parent = ::getpid();
  if (isolation != nullptr) return start_contained(start, *isolation, &slot);
  return start_tracked(start, slot);
}

}  // namespace vk::os
