// Runs real Python children that start processes meant to outlive their run.
// Every process a fixture starts carries a token in its arguments, so the
// test finds them in /proc whatever group, session or environment they chose.
#include "os/child_process.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vk::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Sets up the containment these tests run under, once for the process as
// the server does at start-up: VK_TEST_CONTAINMENT names it ("namespace" when
// unset), and VK_TEST_UNPRIVILEGED=1 has a test process started as root drop
// to nobody first, so that the user namespace is made.
Containment set_up_for_tests() {
  if (const char* drop = std::getenv("VK_TEST_UNPRIVILEGED"); drop != nullptr && *drop == '1' && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::abort();
    // A change of ids leaves the process undumpable, its /proc files root's;
    // a server started as nobody is not.
    if (::prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL) != 0) std::abort();
  }
  const char* name = std::getenv("VK_TEST_CONTAINMENT");
  const auto wanted = containment_from_name(name != nullptr ? name : "namespace");
  if (!wanted) std::abort();
  return set_up_containment(*wanted, {});
}

// argv: token, how, then ("exit" | "stay" | a path to wait for). Starts a
// process that tries to outlive the run in the way `how` names, prints the
// token, then ends the way asked.
constexpr const char* kLeaver = R"py(
import os, signal, subprocess, sys, time
token, how, then = sys.argv[1:4]

def forever():
    try:
        while True:
            time.sleep(1)
    finally:
        os._exit(0)

def in_child(step):
    if os.fork() == 0:
        step()
        forever()

def double_fork_setsid():
    first = os.fork()
    if first == 0:
        os.setsid()
        in_child(lambda: None)
        os._exit(0)
    os.waitpid(first, 0)

sleeper = [sys.executable, "-c", "import time; time.sleep(300)", token]
leavers = {
    "double_fork_setsid": double_fork_setsid,
    "setpgid": lambda: in_child(lambda: os.setpgid(0, 0)),
    "background_sleep": lambda: subprocess.Popen(sleeper),
    "ignores_sigterm": lambda: in_child(lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN)),
    "drops_marker": lambda: subprocess.Popen(sleeper, env={}, start_new_session=True, stdout=subprocess.DEVNULL),
}
leavers[how]()
print(token, flush=True)
if then == "stay":
    forever()
elif then != "exit":
    while not os.path.exists(then):
        time.sleep(0.01)
)py";

std::string python_interpreter() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

ChildCommand leaver(const std::string& token, const std::string& how, const std::string& then) {
  return {.program = python_interpreter(),
          .arguments = {"-c", kLeaver, token, how, then},
          .working_directory = "/",
          .environment = inherited_environment(),
          .input = {}};
}

// The live processes whose arguments hold `token`.
std::vector<pid_t> carrying(const std::string& token) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (arguments.find('\0' + token + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

pid_t parent_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  const auto close = line.rfind(") ");
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

std::string token_for(const std::string& name) { return "vk-leftover-" + std::to_string(::getpid()) + "-" + name; }

class ChildRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { containment_ = set_up_for_tests(); }
  void SetUp() override {
    ASSERT_TRUE(kSigpipeIgnored);
    // Where the test asks for namespaces, they are what it tests.
    const char* name = std::getenv("VK_TEST_CONTAINMENT");
    if (name == nullptr || std::string_view(name) == "namespace") {
      ASSERT_EQ(containment_, Containment::Namespace);
    }
  }
  void TearDown() override {
    // Every process was reaped, leftovers handed to this process included.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  static inline Containment containment_ = Containment::Tracked;
};

TEST_F(ChildRun, NothingItStartedOutlivesTheRunHoweverTheRunEnds) {
  // A process that drops the marker and leaves the group and the session is
  // caught only by a namespace.
  std::vector<std::string> leavers = {"double_fork_setsid", "setpgid", "background_sleep", "ignores_sigterm"};
  if (containment_ == Containment::Namespace) leavers.emplace_back("drops_marker");
  const struct {
    const char* ending;
    const char* then;
    ChildBounds bounds;
    std::optional<ChildFailure::Stage> failure;
  } endings[] = {
      {"exit", "exit", {}, std::nullopt},
      {"timeout", "stay", {.run_time = 2s, .output_bytes = {}}, ChildFailure::Stage::TimedOut},
      {"output_bound", "stay", {.run_time = {}, .output_bytes = 10}, ChildFailure::Stage::OutputExceeded},
  };
  for (const auto& how : leavers) {
    for (const auto& ending : endings) {
      const std::string token = token_for(how + "-" + ending.ending);
      const auto run = run_child(leaver(token, how, ending.then), ending.bounds);
      if (ending.failure) {
        ASSERT_FALSE(run) << how << " " << ending.ending;
        EXPECT_EQ(run.error().stage, *ending.failure) << how << " " << ending.ending;
      } else {
        ASSERT_TRUE(run) << how;
        EXPECT_EQ(run->wait_status, 0) << how << ": " << run->error_output;
        EXPECT_EQ(run->output, token + "\n") << how;
      }
      EXPECT_EQ(carrying(token), std::vector<pid_t>{}) << how << " " << ending.ending;
    }
  }
}

// Two runs at once in two threads: the one that ends first ends only what it
// started, while the other's child and leftovers (which left their group and
// session) run on until their own run ends.
TEST_F(ChildRun, EndingOneRunLeavesAnotherRunAlone) {
  const fs::path go_on = fs::temp_directory_path() / ("vk-go-on-" + std::to_string(::getpid()));
  fs::remove(go_on);
  const std::string long_token = token_for("long");
  const std::string short_token = token_for("short");

  std::expected<ChildExit, ChildFailure> long_run;
  std::thread long_thread([&] { long_run = run_child(leaver(long_token, "double_fork_setsid", go_on), {}); });
  // The long run's child and its leftover, once the process between them
  // ended and the leftover was handed to the child's parent: this process
  // when tracked, the init of the run's namespace when contained.
  const auto handed_over = [&long_token] {
    const auto found = carrying(long_token);
    return found.size() == 2 && parent_of(found[0]) == parent_of(found[1]) &&
           (containment_ == Containment::Namespace || parent_of(found[0]) == ::getpid());
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!handed_over() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handed_over());
  const auto long_processes = carrying(long_token);

  std::expected<ChildExit, ChildFailure> short_run;
  // Contained, even a leftover that drops every trace of its run goes with it.
  const char* short_how = containment_ == Containment::Namespace ? "drops_marker" : "double_fork_setsid";
  std::thread short_thread([&] { short_run = run_child(leaver(short_token, short_how, "exit"), {}); });
  short_thread.join();
  ASSERT_TRUE(short_run);
  EXPECT_EQ(short_run->output, short_token + "\n");
  EXPECT_EQ(carrying(short_token), std::vector<pid_t>{});
  EXPECT_EQ(carrying(long_token), long_processes);

  std::ofstream(go_on).put('\n');
  long_thread.join();
  fs::remove(go_on);
  ASSERT_TRUE(long_run);
  EXPECT_EQ(long_run->output, long_token + "\n");
  EXPECT_EQ(carrying(long_token), std::vector<pid_t>{});
}

// The child is started in a way that can set a parent-death signal: a program
// that cannot run is still reported with the error of the attempt.
TEST_F(ChildRun, AProgramThatCannotRunIsAStartFailureWithItsError) {
  const struct {
    std::string program;
    std::string directory;
    int error_number;
  } cases[] = {
      {"/no/such/program", "/", ENOENT},
      {"no-such-program-on-path", "/", ENOENT},
      {"/tmp", "/", EACCES},
      {python_interpreter(), "/no/such/directory", ENOENT},
  };
  for (const auto& c : cases) {
    const auto run = run_child(
        {.program = c.program, .arguments = {}, .working_directory = c.directory, .environment = {}, .input = {}}, {});
    ASSERT_FALSE(run) << c.program;
    EXPECT_EQ(run.error().stage, ChildFailure::Stage::Start) << c.program;
    EXPECT_EQ(run.error().error_number, c.error_number) << c.program;
  }
}

// What the child sees of itself is what it would see uncontained: its uid
// and gid, working directory and environment, and its own exit, by status or
// by a signal it sends itself (an init would ignore that signal).
TEST_F(ChildRun, TheChildSeesItselfAndEndsAsItWould) {
  constexpr const char* kShow = R"py(
import os, signal, sys
print(os.getuid(), os.getgid(), os.getcwd(), os.environ.get("PROBE"))
sys.stdout.flush()
how = sys.argv[1]
if how == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
elif how == "abort":
    os.abort()
sys.exit(int(how))
)py";
  const std::string seen = std::to_string(::getuid()) + " " + std::to_string(::getgid()) + " /tmp probe-value\n";
  const struct {
    const char* how;
    const char* status;
  } cases[] = {{"0", "exit status: 0"},
               {"3", "exit status: 3"},
               {"kill", "signal: 9 (SIGKILL)"},
               {"abort", "signal: 6 (SIGABRT)"}};
  for (const auto& c : cases) {
    const auto run = run_child({.program = python_interpreter(),
                                .arguments = {"-c", kShow, c.how},
                                .working_directory = "/tmp",
                                .environment = {"PROBE=probe-value"},
                                .input = {}},
                               {});
    ASSERT_TRUE(run) << c.how;
    EXPECT_EQ(run->output, seen) << c.how;
    // A core file, where the machine writes one, adds to the text.
    EXPECT_TRUE(describe_wait_status(run->wait_status).starts_with(c.status))
        << c.how << ": " << describe_wait_status(run->wait_status);
  }
}

// A process this one started outside any run (as a wrapper script's helper
// is, inherited across exec) is never touched by a run's end, however alone
// the run is and whatever it leaves behind.
TEST_F(ChildRun, AProcessNoRunStartedIsNeverTouched) {
  const std::string token = token_for("bystander");
  const std::string python = python_interpreter();
  const char* argv[] = {python.c_str(), "-c", "import time; time.sleep(300)", token.c_str(), nullptr};
  pid_t bystander = 0;
  ASSERT_EQ(::posix_spawn(&bystander, python.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  for (const char* how : {"double_fork_setsid", "background_sleep", "setpgid"}) {
    const auto run = run_child(leaver(token_for(std::string("beside-") + how), how, "exit"), {});
    ASSERT_TRUE(run) << how;
    const auto timed_out = run_child(leaver(token_for(std::string("beside-timeout-") + how), how, "stay"),
                                     {.run_time = 1s, .output_bytes = {}});
    ASSERT_FALSE(timed_out) << how;
  }
  EXPECT_EQ(carrying(token), std::vector<pid_t>{bystander});
  ::kill(bystander, SIGKILL);
  ASSERT_EQ(::waitpid(bystander, nullptr, 0), bystander);
}

// A process that never set containment up runs nothing: no run may go
// without the guards that end what it starts. Run in a fresh copy of this
// program, where no fixture has set anything up.
TEST(RunBeforeSetUp, IsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto run = run_child(
            {.program = "/bin/true", .arguments = {}, .working_directory = "/", .environment = {}, .input = {}}, {});
        const bool refused =
            !run && run.error().stage == ChildFailure::Stage::Start && run.error().error_number == EPERM;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk::os
