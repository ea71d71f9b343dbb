#include "os/child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/io.hpp"
#include "common/try.hpp"
#include "os/process_tree.hpp"
#include "os/run_registry.hpp"
#include "os/running_child.hpp"
#include "os/signal_names.hpp"
#include "os/spawn.hpp"

namespace vk::os {
namespace {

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
//
// Both are settled once for the process, by set_up_containment at start-up,
// together with the signal handling that ends every run with the server; no
// run starts before.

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
// Set once the state above is settled; a run reads the state only after it.
std::atomic<bool> containment_settled{false};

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
  const std::size_t count = live_run_children(runs);
  for (std::size_t i = 0; i < count; ++i) {
    if (!contained) ::kill(-runs[i], SIGKILL);
    ::kill(runs[i], SIGKILL);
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

// Prepares the plan of a contained run: the namespaces to make, the id maps
// of a user namespace, and the files to hide when a mount namespace can be
// made to hide them.
void plan_isolation(ContainmentState& state, std::span<const std::string> hidden_files) {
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
}

void configure_containment(Containment wanted, std::span<const std::string> hidden_files) {
  ContainmentState& state = containment_state();
  state.mode = Containment::Tracked;
  if (wanted == Containment::Namespace) {
    plan_isolation(state, hidden_files);
    if (state.isolation.plan.server >= 0 && namespaces_work(state.isolation)) state.mode = Containment::Namespace;
  }
  install_process_guards(state.mode);
}

}  // namespace

std::expected<ChildExit, ChildFailure> run_child(const ChildCommand& command, const ChildBounds& bounds) {
  // Nothing a run starts may outlive it, which only the set-up ensures.
  if (!containment_settled.load(std::memory_order_acquire)) {
    return std::unexpected(ChildFailure{ChildFailure::Stage::Start, EPERM});
  }
  const ContainmentState& state = containment_state();
  auto child = RunningChild::start(command, state.mode == Containment::Namespace ? &state.isolation : nullptr);
  if (!child) return std::unexpected(child.error());
  ChildExit result;
  if (auto pumped = child->pump(command.input, bounds, result); !pumped) return std::unexpected(pumped.error());
  result.wait_status = VK_TRY(child->reap());
  return result;
}

Containment set_up_containment(Containment wanted, std::span<const std::string> hidden_files) {
  std::call_once(containment_once, [&] {
    configure_containment(wanted, hidden_files);
    containment_settled.store(true, std::memory_order_release);
  });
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
