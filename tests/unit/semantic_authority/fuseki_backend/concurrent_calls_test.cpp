// Two calls through the backend at once, each with its own service run: each
// gets its own answer, and ending one (by cancelling it) leaves the others
// running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"
#include "os/child_process.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

namespace fs = std::filesystem;

// Records when it started and ended (in the process's monotonic clock) and
// echoes its input; "wait" makes it wait long enough for the other run to
// start beside it.
constexpr const char* kService = R"py(import os
import time

def stamp(request):
    (argument,) = request["arguments"]["inputs"]
    started = time.monotonic()
    time.sleep(argument["value"]["data"]["wait"])
    return {"protocol": "vk.service.result.v1", "ok": True, "diagnostics": [], "metadata": {},
            "outputs": [{"key": "echo", "value": {"kind": "json", "data": argument["value"]["data"]}},
                        {"key": "pid", "value": {"kind": "json", "data": int(os.readlink("/proc/self"))}},
                        {"key": "started", "value": {"kind": "json", "data": started}},
                        {"key": "ended", "value": {"kind": "json", "data": time.monotonic()}}]}
)py";

class ConcurrentCalls : public ::testing::Test {
 protected:
  // Runs are contained once for the process, as the server does at start-up.
  static void SetUpTestSuite() { os::set_up_containment(os::Containment::Namespace, {}); }
  void SetUp() override {
    char pattern[] = "/tmp/vk-concurrent-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "ironharbour" / "stamps" / "src");
    std::ofstream(root_ / "ironharbour" / "stamps" / "src" / "stamps.py") << kService;
    ::setenv("VELLUMARK_RUNTIME_SOURCE_ROOT", root_.c_str(), 1);
    ::setenv("VELLUMARK_PYTHON_EXECUTABLE", ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
             1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("VELLUMARK_RUNTIME_SOURCE_ROOT");
    ::unsetenv("VELLUMARK_PYTHON_EXECUTABLE");
    fs::remove_all(root_);
  }

  static ServiceCallRequest request(const std::string& tag, double wait) {
    Json data = Json::object();
    data["tag"] = tag;
    data["wait"] = wait;
    ServiceCallRequest call{std::string(kServiceCallProtocol), {"urn:cap:stamp", {}}, {}, {}, {}};
    call.inputs.push_back({"value", {"json", std::move(data)}});
    return call;
  }

  static const Json& output(const ToolResult& result, const char* key) {
    for (const Json& entry : result.content["outputs"]) {
      if (entry["key"] == key) return entry["value"]["data"];
    }
    static const Json missing;
    return missing;
  }

  fs::path root_;
};

TEST_F(ConcurrentCalls, EachRunKeepsItsOwnStateAndEndsAlone) {
  const FusekiBackend backend("http://127.0.0.1:9/unused");
  const ResolvedServiceOperation operation{
      "urn:op:stamp", "stamp", "urn:cap:stamp", {}, {"PythonFunctionExecutorV1", "stamps", "stamp"}};

  // Three runs at once: two that finish, and one that is cancelled while the
  // others go on. The cancellation is a pipe the watch reads.
  int cancel_pipe[2];
  ASSERT_EQ(::pipe(cancel_pipe), 0);
  const UniqueFd cancel_read(cancel_pipe[0]);
  UniqueFd cancel_write(cancel_pipe[1]);
  const CancelWatch cancel{cancel_read.get(), [] { return CancelState::Cancelled; }};

  std::expected<ToolResult, AuthorityError> first, second, cancelled;
  std::thread one([&] { first = backend.invoke_resolved_service(operation, request("one", 1.0), nullptr); });
  std::thread two([&] { second = backend.invoke_resolved_service(operation, request("two", 1.0), nullptr); });
  std::thread three([&] { cancelled = backend.invoke_resolved_service(operation, request("three", 30.0), &cancel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::write(cancel_write.get(), "x", 1), 1);
  three.join();
  one.join();
  two.join();

  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().detail, "Python function executor cancelled");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(output(*first, "echo")["tag"], "one");
  EXPECT_EQ(output(*second, "echo")["tag"], "two");
  EXPECT_NE(output(*first, "pid"), output(*second, "pid"));
  // The two runs overlapped: each started before the other ended.
  EXPECT_LT(output(*first, "started").get<double>(), output(*second, "ended").get<double>());
  EXPECT_LT(output(*second, "started").get<double>(), output(*first, "ended").get<double>());
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
