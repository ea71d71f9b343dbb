// Runs real Python children against small service modules in a temporary
// source root.
#include "semantic_authority/fuseki_backend/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "os/child_process.hpp"
#include "semantic_authority/fuseki_backend/vocabulary.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// The server ignores SIGPIPE process-wide; so does this test program, so that
// a child that closes its input shows up as a write error here too.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// The functions each return an envelope that breaks one rule of the result shape, or fail through
// stderr, exit status, signals, exceptions, oversized streams, sleeping past the time bound,
// leaving their process group or starting a grandchild.
constexpr const char* kServices = R"py(import os
import subprocess
import sys
import time


def envelope(ok=True, **members):
    body = {"protocol": "vk.service.result.v1", "ok": ok, "outputs": [], "diagnostics": [], "metadata": {}}
    body.update(members)
    return body


def first_input(request):
    return request["arguments"]["inputs"][0]["value"]["data"]


def echo(request):
    return envelope(outputs=[request], metadata={"tool_name": "theirs", "kept": 1})


def failed(request):
    return envelope(ok=False)


def not_object(request):
    return [envelope()]


def missing_protocol(request):
    body = envelope()
    del body["protocol"]
    return body


def wrong_protocol(request):
    return envelope(protocol="vk.service.result.v2")


def ok_string(request):
    return envelope(ok="true")


def missing_outputs_and_metadata(request):
    body = envelope()
    del body["outputs"]
    del body["metadata"]
    return body


def diagnostics_null(request):
    return envelope(diagnostics=None)


def metadata_list(request):
    return envelope(metadata=[])


def environment(request):
    return envelope(outputs=[os.environ.get("PYTHONPATH"), os.getcwd()])


def noisy(request):
    print("starting up")
    return envelope()


def chatty(request):
    sys.stderr.write("warning: something\n")
    return envelope()


def boom(request):
    sys.stderr.write("  boom \n")
    sys.exit(2)


def killed(request):
    os.kill(os.getpid(), 9)


def killed_io(request):
    os.kill(os.getpid(), 29)


def undecodable(request):
    sys.stderr.buffer.write(b"A\xe2\x82B \xf0\x9f\x98 \xed\xa0\x80 \xff")
    sys.stderr.flush()
    sys.exit(3)


def raises(request):
    raise ValueError("bad input")


def input_length(request):
    return envelope(outputs=[len(first_input(request))])


def huge(request):
    sys.stderr.write("e" * 3_000_000)
    sys.stderr.flush()
    return envelope(outputs=["x" * 5_000_000])


def stderr_bytes(request):
    sys.stderr.write("e" * first_input(request))
    return envelope()


def sleeper(request):
    time.sleep(30)
    return envelope()


def leaves_its_group(request):
    os.setpgid(0, os.getpgid(os.getppid()))
    with open("child.pid", "w") as pid_file:
        # As /proc names it, which a PID namespace of the run's own does not change.
        pid_file.write(os.readlink("/proc/self"))
    time.sleep(30)
    return envelope()


def sleeper_with_grandchild(request):
    child = subprocess.Popen([sys.executable, "-c",
                              "import os, time; open('grandchild.pid', 'w').write(os.readlink('/proc/self')); time.sleep(30)"])
    time.sleep(30)
    return envelope()
)py";

std::string python_interpreter() {
  // Falls back to the bare name when /usr/bin/python3 is not executable.
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the text byte for byte.
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t open_descriptor_count() {
  // The directory_iterator holds one descriptor of its own while counting, so every count includes
  // it equally.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// True once `pid` has ended (gone, or left as a zombie of whoever adopted it).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // An unreadable stat file means the process is gone.
  if (!std::getline(stat, line)) return true;
  const auto state = line.find(") ");
  // The state letter follows the parenthesised command name; Z marks a zombie, which has ended
  // though its adopter has not reaped it.
  return state != std::string::npos && line[state + 2] == 'Z';
}

// Each test gets a fresh temporary source root with services.py under ironharbour/tools/src, the
// runtime variables pointing at it and both bound texts unset.
class Executor : public ::testing::Test {
 protected:
  // Runs are contained once for the process, as the server does at start-up.
  static void SetUpTestSuite() { os::set_up_containment(os::Containment::Namespace, {}); }
  void SetUp() override {
    // Without SIGPIPE ignored, writing to a child that closed its input would kill the test
    // program.
    ASSERT_TRUE(kSigpipeIgnored);
    char pattern[] = "/tmp/vk-executor-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    write_file(root_ / "ironharbour" / "tools" / "src" / "services.py", kServices);
    ::setenv("VELLUMARK_RUNTIME_SOURCE_ROOT", root_.c_str(), 1);
    ::setenv("VELLUMARK_PYTHON_EXECUTABLE", python_interpreter().c_str(), 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  }

  void TearDown() override {
    // PYTHONPATH is cleared too because one test sets it.
    for (const char* name : {"VELLUMARK_RUNTIME_SOURCE_ROOT", "VELLUMARK_PYTHON_EXECUTABLE", "PYTHONPATH"}) {
      ::unsetenv(name);
    }
    fs::remove_all(root_);
    // Every child has been reaped, whatever the test did.
    errno = 0;
    // With -1 and WNOHANG, waitpid fails with ECHILD only when no child is left at all; an
    // unreaped zombie would give its pid and a running child 0.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  static ResolvedServiceOperation operation(std::string function, std::string protocol = "PythonFunctionExecutorV1") {
    return {"https://example.test/op/" + function,
            function + "_tool",
            "https://example.test/cap/run",
            {},
            {std::move(protocol), "services", function}};
  }

  std::expected<ToolResult, AuthorityError> call(const std::string& function,
                                                 std::optional<Json> input = std::nullopt) const {
    ServiceCallRequest request{std::string(kServiceCallProtocol), {"https://example.test/cap/run", {}}, {}, {}, {}};
    // The optional input becomes the one json entry, keyed "value", that first_input reads.
    if (input) request.inputs.push_back({"value", {"json", *input}});
    // The bounds as start-up reads them from the variables' texts.
    const auto bounds = executor_bounds_from_texts(timeout_, max_output_);
    if (!bounds) return std::unexpected(bounds.error());
    return invoke_resolved_service(operation(function), request, *bounds);
  }

  // The detail of the BackendFailure that `function` ends in.
  std::string failure_of(const std::string& function, std::optional<Json> input = std::nullopt) const {
    auto result = call(function, std::move(input));
    // A success becomes text prefixed "(succeeded)", so a comparison with an expected detail shows
    // what came back.
    if (result) return "(succeeded) " + to_json_text(result->content);
    EXPECT_EQ(result.error().kind, AuthorityError::Kind::BackendFailure);
    return result.error().detail;
  }

  // Runs services.echo with `interpreter` standing in for Python, fed `request_text`.
  std::expected<Json, AuthorityError> run_echo(const std::string& interpreter, std::string request_text) const {
    // Calls the runner directly with the given interpreter, skipping the operation and the runtime
    // variables; bound texts that do not parse fall back to default ExecutorBounds.
    return invoke_python_function({.interpreter = interpreter,
                                   .source_root = root_,
                                   .module = "services",
                                   .function = "echo",
                                   .request_text = std::move(request_text)},
                                  executor_bounds_from_texts(timeout_, max_output_).value_or(ExecutorBounds{}));
  }

  std::string make_script(const std::string& name, std::string_view body) {
    const fs::path path = root_ / name;
    write_file(path, std::string("#!/bin/sh\n") + std::string(body));
    // owner_all makes the script executable, so it can stand in for the interpreter.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path root_;
  // The texts of the executor's bound variables; nothing: unset.
  std::optional<std::string> timeout_;
  // Unset texts are passed on as nullopt, meaning the variable is absent.
  std::optional<std::string> max_output_;
};

TEST_F(Executor, SendsTheRequestAndStampsTheResolvedOperationIntoTheResult) {
  ServiceCallRequest request{std::string(kServiceCallProtocol), {"https://example.test/cap/run", {}}, {}, {}, {}};
  request.inputs.push_back({"text", {"json", "hi"}});
  request.parameters.push_back({"n", {"json", 3}});
  request.context["trace"] = "t1";
  // The namespace-prefixed protocol is accepted too and is stamped into the metadata as given.
  const auto operation_with_namespace = operation("echo", std::string(kServiceNamespace) + "PythonFunctionExecutorV1");

  auto result = invoke_resolved_service(operation_with_namespace, request, ExecutorBounds{});
  ASSERT_TRUE(result) << result.error().to_string();

  // The echo service returns the request it received as its one output: arguments with inputs and
  // parameters, context, the operation's capability, IRI and tool name, and the executor protocol.
  // Comparison is on parsed JSON, so key order does not matter.
  const auto sent =
      parse_json(R"({"arguments":{"inputs":[{"key":"text","value":{"data":"hi","kind":"json"}}],)"
                 R"("parameters":[{"key":"n","value":{"data":3,"kind":"json"}}]},"context":{"trace":"t1"},)"
                 R"("operation":{"capability":"https://example.test/cap/run","iri":"https://example.test/op/echo",)"
                 R"("toolName":"echo_tool"},"protocol":"vk.service.executor.v1"})");
  EXPECT_EQ(result->content["outputs"], Json::array({*sent}));
  const Json::object_t stamped{{"executor_protocol", std::string(kServiceNamespace) + "PythonFunctionExecutorV1"},
                               {"resolved_operation_iri", "https://example.test/op/echo"},
                               {"tool_name", "echo_tool"}};
  // The result's metadata holds only the stamp; in the content's metadata the stamp overwrites the
  // envelope's own tool_name, while its other keys such as kept remain.
  EXPECT_EQ(result->metadata, stamped);
  Json::object_t envelope_metadata = stamped;
  envelope_metadata["kept"] = 1;
  EXPECT_EQ(result->content["metadata"], Json(envelope_metadata));
  EXPECT_FALSE(result->is_error);
}

TEST_F(Executor, OkFalseIsAnErrorResultNotAFailure) {
  // ok:false still yields a result, marked is_error, rather than an AuthorityError.
  auto result = call("failed");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(to_json_text(result->content),
            R"({"diagnostics":[],"metadata":{"executor_protocol":"PythonFunctionExecutorV1",)"
            R"("resolved_operation_iri":"https://example.test/op/failed","tool_name":"failed_tool"},)"
            R"("ok":false,"outputs":[],"protocol":"vk.service.result.v1"})");
}

TEST_F(Executor, StandardErrorOfASuccessfulChildIsDropped) {
  auto result = call("chatty");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->is_error);
}

TEST_F(Executor, ReportsEachWayAChildCanFail) {
  const struct {
    const char* function;
    Matcher<std::string> detail;
  } cases[] = {
      {"not_object", "executor result must be an object"},
      {"missing_protocol", "executor result protocol must be vk.service.result.v1"},
      {"wrong_protocol", "executor result protocol must be vk.service.result.v1"},
      {"ok_string", "executor result ok must be boolean"},
      {"missing_outputs_and_metadata", "executor result outputs must be an array"},
      {"diagnostics_null", "executor result diagnostics must be an array"},
      {"metadata_list", "executor result metadata must be an object"},
      {"noisy", "Python function executor returned invalid JSON: expected value at line 1 column 1"},
      {"boom", "Python function executor exited with exit status: 2: boom"},
      {"killed", "Python function executor exited with signal: 9 (SIGKILL): "},
      {"killed_io", "Python function executor exited with signal: 29 (SIGIO): "},
      // One U+FFFD for each maximal ill-formed subpart.
      {"undecodable",
       "Python function executor exited with exit status: 3: "
       "A\xef\xbf\xbd"
       "B \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd"},
      {"raises", AllOf(StartsWith("Python function executor exited with exit status: 1: Traceback"),
                       HasSubstr("services.py"), EndsWith("ValueError: bad input"))},
      {"no_such_function", AllOf(StartsWith("Python function executor exited with exit status: 1: Traceback"),
                                 EndsWith("has no attribute 'no_such_function'"))},
  };
  // Each expected detail names the first check that fails: missing_outputs_and_metadata reports
  // outputs, not metadata, so outputs is checked before metadata.
  for (const auto& c : cases) EXPECT_THAT(failure_of(c.function), c.detail) << c.function;
}

TEST_F(Executor, OnlyTheTwoProtocolFormsRunAndTheCheckComesFirst) {
  ::unsetenv("VELLUMARK_RUNTIME_SOURCE_ROOT");
  const std::string full = std::string(kServiceNamespace) + "PythonFunctionExecutorV1";
  for (const std::string& protocol : {std::string("PythonFunctionExecutorV2"), std::string(" PythonFunctionExecutorV1"),
                                      full + " ", std::string(kServiceNamespace), std::string("")}) {
    // Padded, namespace-only and empty forms all fail on the protocol even though the root is also
    // missing, so the protocol is checked first.
    auto result = invoke_resolved_service(operation("echo", protocol), {}, ExecutorBounds{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthorityError::backend_failure("unsupported executor protocol: " + protocol));
  }
  for (const std::string& protocol : {std::string("PythonFunctionExecutorV1"), full}) {
    EXPECT_EQ(invoke_resolved_service(operation("echo", protocol), {}, ExecutorBounds{}).error().detail,
              "VELLUMARK_RUNTIME_SOURCE_ROOT is required");
  }
}

TEST_F(Executor, RequiresBothRuntimeVariables) {
  const std::string python = python_interpreter();
  const struct {
    const char* source_root;  // nullptr: unset
    const char* python;
    std::string detail;
  } cases[] = {
      {nullptr, nullptr, "VELLUMARK_RUNTIME_SOURCE_ROOT is required"},
      {"\xff", python.c_str(), "VELLUMARK_RUNTIME_SOURCE_ROOT is required"},
      {" \t\n", python.c_str(), "VELLUMARK_RUNTIME_SOURCE_ROOT must not be empty"},
      {"/tmp", nullptr, "VELLUMARK_PYTHON_EXECUTABLE is required"},
      {"/tmp", "\xe3\x80\x80", "VELLUMARK_PYTHON_EXECUTABLE must not be empty"},
      {"/tmp", "/no/such/python3", "failed to start Python function executor: No such file or directory (os error 2)"},
      {"/no/such/root", python.c_str(),
       "failed to start Python function executor: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"VELLUMARK_RUNTIME_SOURCE_ROOT", c.source_root},
                               std::pair{"VELLUMARK_PYTHON_EXECUTABLE", c.python}}) {
      // Both variables are set or unset on every case, so no case inherits the previous one's
      // values.
      value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
    }
    EXPECT_EQ(failure_of("echo"), c.detail) << c.detail;
  }
  ::setenv("VELLUMARK_RUNTIME_SOURCE_ROOT", "/tmp", 1);
  ::setenv("VELLUMARK_PYTHON_EXECUTABLE", " /usr/bin/python3", 1);  // used as read, untrimmed
  // The padded path is not trimmed, so the start fails.
  EXPECT_THAT(failure_of("echo"), StartsWith("failed to start Python function executor: "));
}

TEST_F(Executor, ModuleSearchPathIsTheSortedSourceDirectoriesOnly) {
  // Layout: a and b (the renamed tools) hold src, c holds only lib, plain is a file, d links to a
  // directory with src, e is a dangling link, and the last directory has a name that is not UTF-8.
  const fs::path harbour = root_ / "ironharbour";
  fs::rename(harbour / "tools", harbour / "b");
  fs::create_directories(harbour / "a" / "src");
  fs::create_directories(harbour / "c" / "lib");
  write_file(harbour / "plain", "not a package");
  fs::create_directories(root_ / "elsewhere" / "src");
  fs::create_directory_symlink(root_ / "elsewhere", harbour / "d");
  fs::create_directory_symlink(root_ / "missing", harbour / "e");
  fs::create_directories(harbour /
                         "f\xe2\x82"
                         "g" /
                         "src");  // not UTF-8: one U+FFFD
  ::setenv("PYTHONPATH", "/inherited", 1);

  auto result = call("environment");
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string base = (harbour).string();
  // The search path joins the src directories of a, b, d and the non-UTF-8 name in sorted order,
  // dropping c, plain, e and the inherited /inherited; the second output is the working directory,
  // the source root.
  EXPECT_EQ(result->content["outputs"], Json::array({base + "/a/src:" + base + "/b/src:" + base + "/d/src:" + base +
                                                         "/f\xef\xbf\xbd"
                                                         "g/src",
                                                     root_.string()}));
}

TEST_F(Executor, WithoutIronharbourTheSearchPathIsEmpty) {
  fs::remove_all(root_ / "ironharbour");
  write_file(root_ / "services.py", kServices);  // importable from the working directory

  auto result = call("environment");
  ASSERT_TRUE(result) << result.error().to_string();
  // The search path is set but empty, not absent, which would come back as null.
  EXPECT_EQ(result->content["outputs"], Json::array({"", root_.string()}));
}

// 4 MB of input and 5 MB of output with 3 MB of stderr all exceed a pipe's capacity, so the runs
// finish only if writing the input and reading both streams never wait on each other.
TEST_F(Executor, MegabytesEachWayDoNotStall) {
  auto big_input = call("input_length", std::string(4'000'000, 'i'));
  ASSERT_TRUE(big_input) << big_input.error().to_string();
  EXPECT_EQ(big_input->content["outputs"], Json::array({4'000'000}));

  auto big_output = call("huge");
  ASSERT_TRUE(big_output) << big_output.error().to_string();
  EXPECT_EQ(big_output->content["outputs"][0].get_ref<const std::string&>().size(), 5'000'000u);
}

TEST_F(Executor, AChildThatDropsItsInputFailsTheWriteAndIsStillReaped) {
  // A write this large blocks until the child reads it or closes its input.
  const std::string request(1 << 20, ' ');  // more than a pipe holds
  for (const std::string& script :
       {make_script("exits.sh", "exit 0\n"), make_script("sleeps.sh", "exec 0<&-\nexec sleep 30\n")}) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run_echo(script, request);
    ASSERT_FALSE(result) << script;
    EXPECT_EQ(result.error().detail, "failed to write validation request: Broken pipe (os error 32)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "waited for " << script;
  }
}

TEST_F(Executor, RefusesBoundsThatAreNotPositiveBeforeStartingAnything) {
  ::setenv("VELLUMARK_PYTHON_EXECUTABLE", "/no/such/python3", 1);
  const struct {
    std::string_view variable;
    std::vector<const char*> values;
    std::string detail;
  } cases[] = {
      {kExecutorTimeoutVariable,
       {"", "  ", "abc", "0", "0.000", "-1", "+1", "1e3", "1.2.3", ".", " 1", "inf", "nan"},
       "VELLUMARK_EXECUTOR_TIMEOUT_SECONDS must be a positive number"},
      {kExecutorMaxOutputVariable,
       {"", " ", "ten", "0", "-5", "+5", "1.5", "1e6", "12 "},
       "VELLUMARK_EXECUTOR_MAX_OUTPUT_BYTES must be a positive integer"},
  };
  for (const auto& c : cases) {
    // Picks the fixture's text for the variable under test.
    auto& text = c.variable == kExecutorTimeoutVariable ? timeout_ : max_output_;
    for (const char* value : c.values) {
      text = value;
      EXPECT_EQ(failure_of("echo"), c.detail) << '"' << value << '"';
    }
    // Resetting lets the next variable be tested with the other unset.
    text.reset();
  }
}

TEST_F(Executor, GenerousBoundsLeaveANormalRunAlone) {
  // The huge service's 5 MB of output and 3 MB of stderr are each under this 10 MB bound.
  timeout_ = "120";
  max_output_ = "10000000";
  auto result = call("huge");
  ASSERT_TRUE(result) << result.error().to_string();
  // A bound that is not reached leaves the failure detail unchanged.
  EXPECT_EQ(failure_of("boom"), "Python function executor exited with exit status: 2: boom");
}

TEST_F(Executor, StopsAChildPastTheTimeBound) {
  timeout_ = "0.5";
  // The detail repeats the bound as written, "0.5".
  EXPECT_EQ(failure_of("sleeper"), "Python function executor timed out after 0.5 s");
}

TEST_F(Executor, TheTimeBoundTakesEverythingTheChildStarted) {
  timeout_ = "3";  // time enough to start the grandchild
  EXPECT_EQ(failure_of("sleeper_with_grandchild"), "Python function executor timed out after 3 s");

  std::ifstream pid_file(root_ / "grandchild.pid");
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild) << "the grandchild was not started in time";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The grandchild is reaped by whoever adopted it, so its end is polled for up to 20 s rather
  // than checked once.
  while (!has_ended(grandchild) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(has_ended(grandchild));
}

// The kill must reach the child itself, not only its group, and the wait
// after it must not last as long as the child would have run.
TEST_F(Executor, TheTimeBoundHoldsForAChildThatLeftItsGroup) {
  // leaves_its_group moves itself into its parent's group, so a kill sent only to the run's own
  // group would miss it.
  timeout_ = "1";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of("leaves_its_group"), "Python function executor timed out after 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  std::ifstream pid_file(root_ / "child.pid");
  pid_t child = 0;
  ASSERT_TRUE(pid_file >> child) << "the child did not get to leave its group in time";
  // Checked once, without polling: the child is the executor's own and must have ended by the time
  // the call returns.
  EXPECT_TRUE(has_ended(child));
}

TEST_F(Executor, StopsAChildPastTheOutputBound) {
  max_output_ = "1000";
  EXPECT_EQ(failure_of("huge"), "Python function executor output exceeded 1000 bytes");

  // The bound is per stream and inclusive: exactly that many bytes pass.
  max_output_ = "4096";
  // 4096 bytes on stderr pass and 4097 fail, so the bound applies to each stream and includes its
  // limit.
  EXPECT_TRUE(call("stderr_bytes", 4096));
  EXPECT_EQ(failure_of("stderr_bytes", 4097), "Python function executor output exceeded 4096 bytes");
}

TEST_F(Executor, LeavesNoDescriptorBehind) {
  // What the first run sets up for every later one is held for the process's life.
  static_cast<void>(call("echo"));
  const std::size_t before = open_descriptor_count();
  timeout_ = "0.5";
  max_output_ = "1000";
  // Covers success, error result, invalid JSON, exit status, a signal, the time bound and the
  // output bound.
  for (const char* function : {"echo", "failed", "noisy", "boom", "killed", "sleeper", "huge"}) {
    static_cast<void>(call(function));
  }
  // The broken-pipe path.
  static_cast<void>(run_echo(make_script("exits.sh", "exit 0\n"), std::string(1 << 20, ' ')));
  ::setenv("VELLUMARK_PYTHON_EXECUTABLE", "/no/such/python3", 1);
  // The start-failure path.
  static_cast<void>(call("echo"));
  EXPECT_EQ(open_descriptor_count(), before);
}

// A NUL byte would cut an argument short, so that another module or
// function than the catalogue names would run.
TEST_F(Executor, ATextHoldingNulIsRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  const std::string python = python_interpreter();
  const struct {
    std::string interpreter, root, module, function, what;
  } cases[] = {
      {python, root_, "services\0.evil"s, "echo", "module name"},
      {python, root_, "services", "echo\0_v2"s, "function name"},
      {python + "\0x"s, root_, "services", "echo", "interpreter path"},
      {python, root_.string() + "\0/elsewhere"s, "services", "echo", "working directory"},
  };
  for (const auto& c : cases) {
    auto result = invoke_python_function({.interpreter = c.interpreter,
                                          .source_root = c.root,
                                          .module = c.module,
                                          .function = c.function,
                                          .request_text = "{}"},
                                         ExecutorBounds{});
    // The streamed result text is built only when the assertion fails, that is, when a value was
    // returned.
    ASSERT_FALSE(result) << c.what << " ran: " << to_json_text(*result);
    EXPECT_EQ(result.error().detail, "failed to start Python function executor: " + c.what +
                                         " contains U+0000, which cannot be passed to a program");
  }
}

TEST_F(Executor, TheChildSeesOnlyItsThreePipes) {
  const std::string script = make_script("fds.sh", "cat >/dev/null\nls /proc/self/fd >&2\nexit 3\n");
  // A descriptor without close-on-exec, which a plain exec would pass to the child.
  const int inheritable = ::dup(STDOUT_FILENO);  // not close-on-exec
  ASSERT_GE(inheritable, 0);
  // The script reads all its input so the write succeeds, then lists its descriptors on stderr and
  // exits 3 so the listing comes back in the failure detail.
  auto result = run_echo(script, "{}");
  ::close(inheritable);
  ASSERT_FALSE(result);
  // ls opens one descriptor of its own (3) to read the directory.
  EXPECT_EQ(result.error().detail, "Python function executor exited with exit status: 3: 0\n1\n2\n3");
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
