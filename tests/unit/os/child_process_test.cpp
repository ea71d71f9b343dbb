// Runs real Python children that start processes meant to outlive their run.
// Every process a fixture starts carries a token in its arguments, so the
// test finds them in /proc whatever group, session or environment they chose.
#include "os/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  void SetUp() override { ASSERT_TRUE(kSigpipeIgnored); }
  void TearDown() override {
    // Every process was reaped, leftovers handed to this process included.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(ChildRun, NothingItStartedOutlivesTheRunHoweverTheRunEnds) {
  const char* leavers[] = {"double_fork_setsid", "setpgid", "background_sleep", "ignores_sigterm", "drops_marker"};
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
  for (const char* how : leavers) {
    for (const auto& ending : endings) {
      const std::string token = token_for(std::string(how) + "-" + ending.ending);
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
// session and were handed to this process) run on until their own run ends.
TEST_F(ChildRun, EndingOneRunLeavesAnotherRunAlone) {
  const fs::path go_on = fs::temp_directory_path() / ("vk-go-on-" + std::to_string(::getpid()));
  fs::remove(go_on);
  const std::string long_token = token_for("long");
  const std::string short_token = token_for("short");

  std::expected<ChildExit, ChildFailure> long_run;
  std::thread long_thread([&] { long_run = run_child(leaver(long_token, "double_fork_setsid", go_on), {}); });
  // The long run's child and its leftover, handed to this process once the
  // process between them ended.
  const auto handed_over = [&long_token] {
    const auto found = carrying(long_token);
    return found.size() == 2 && parent_of(found[0]) == ::getpid() && parent_of(found[1]) == ::getpid();
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!handed_over() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handed_over());
  const auto long_processes = carrying(long_token);

  std::expected<ChildExit, ChildFailure> short_run;
  std::thread short_thread([&] { short_run = run_child(leaver(short_token, "double_fork_setsid", "exit"), {}); });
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

}  // namespace
}  // namespace vk::os
