// The HTTP server in this process, over a tool server whose calls a test
// steers: two calls served at once (each waits for the other, so finishing at
// all shows they overlapped), a call cancelled by its client closing the
// connection, calls cancelled by posted cancellations (running or still queued)
// and a stop that lets a running call finish. The sanitizer builds
// run it; the thread sanitizer build exists for it.
#include "transport_http/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/fake_tool_server.hpp"

namespace vk::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGuard = std::chrono::seconds(60);  // only so that a fault cannot hang the suite

// Calls a test steers, through the shared fake tool server: "meet" waits
// until `parties` calls have arrived; "hang" runs until its request is
// cancelled. Each records when it started and ended.
class SteeredTools {
 public:
  explicit SteeredTools(int parties)
      : parties_(parties),
        server_({}, [this](const std::string& name, Json, const CancelWatch* cancel) { return run(name, cancel); }) {}
  SteeredTools(const SteeredTools&) = delete;
  SteeredTools& operator=(const SteeredTools&) = delete;

  [[nodiscard]] const ToolServer& server() const { return server_; }

  // Waits until `count` calls have arrived.
  void await_arrivals(int count) const {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, kGuard, [&] { return arrived_ >= count; });
  }
  [[nodiscard]] int arrived() const {
    const std::lock_guard hold(lock_);
    return arrived_;
  }
  [[nodiscard]] int cancelled() const {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, kGuard, [&] { return cancelled_ > 0; });
    return cancelled_;
  }
  [[nodiscard]] std::vector<std::pair<Clock::time_point, Clock::time_point>> spans() const {
    const std::lock_guard hold(lock_);
    return spans_;
  }

 private:
  testing_support::FakeToolServer::Answer run(const std::string& name, const CancelWatch* cancel) {
    const auto started = Clock::now();
    std::unique_lock hold(lock_);
    ++arrived_;
    changed_.notify_all();
    if (name == "meet") {
      changed_.wait_until(hold, started + kGuard, [&] { return arrived_ >= parties_; });
    } else {
      hold.unlock();
      bool cancelled = false;
      while (!cancelled && Clock::now() < started + kGuard) {
        pollfd watched{cancel->fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) > 0 && cancel->poll() == CancelState::Cancelled) cancelled = true;
      }
      hold.lock();
      cancelled_ += cancelled ? 1 : 0;
      changed_.notify_all();
    }
    spans_.emplace_back(started, Clock::now());
    semantic_authority::ToolResult result;
    result.content = Json::object();
    return result;
  }

  const int parties_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  int arrived_ = 0;
  int cancelled_ = 0;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans_;
  testing_support::FakeToolServer server_;
};

// A running server on a free loopback port, stopped when it goes.
class RunningServer {
 public:
  explicit RunningServer(const ToolServer& tools, std::chrono::seconds grace = std::chrono::seconds(30),
                         const std::function<void(HttpSettings&)>& adjust = {})
      : stop_(::eventfd(0, EFD_CLOEXEC)) {
    settings_.host = "127.0.0.1";
    settings_.workers = 2;
    settings_.shutdown = grace;
    if (adjust) adjust(settings_);
    std::promise<unsigned> listening;
    auto port = listening.get_future();
    control_.stop_fd = stop_.get();
    control_.on_listening = [&listening](unsigned bound) { listening.set_value(bound); };
    thread_ = std::thread([this, &tools] { served_ = serve_http(tools, settings_, std::nullopt, control_); });
    port_ = port.get();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer() {
    stop();
    thread_.join();
  }

  void stop() const {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  [[nodiscard]] unsigned port() const { return port_; }

 private:
  UniqueFd stop_;
  HttpSettings settings_;
  HttpControl control_;
  std::thread thread_;
  unsigned port_ = 0;
  std::expected<void, ServerError> served_;
};

// A connection that has sent one message with `headers` (each ending in CRLF).
UniqueFd send_message(unsigned port, const std::string& body, const std::string& headers = {}) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n" +
      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return socket;
}

// Everything the server sends until it closes the connection.
std::string read_all(const UniqueFd& socket) {
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

// A connection that has sent a tools/call of `tool` as request `id`.
UniqueFd send_call(unsigned port, const std::string& tool, int id = 1, const std::string& headers = {}) {
  return send_message(
      port,
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + "\"}}",
      headers);
}

// Whether `socket` has something to read within `wait`.
bool readable(const UniqueFd& socket, std::chrono::milliseconds wait) {
  pollfd watched{socket.get(), POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

// Posts a cancellation of request `id` in `session` until `call` has an
// answer to read (a cancellation that comes before its request is read
// finds nothing to cancel).
void cancel_until_answered(unsigned port, const std::string& session, int id, const UniqueFd& call,
                           const std::string& headers = {}) {
  const auto give_up = Clock::now() + kGuard;
  do {
    const UniqueFd cancel = send_message(
        port,
        R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":)" + std::to_string(id) + "}}",
        "Mcp-Session-Id: " + session + "\r\n" + headers);
    EXPECT_TRUE(read_all(cancel).starts_with("HTTP/1.1 202"));
  } while (!readable(call, std::chrono::milliseconds(50)) && Clock::now() < give_up);
}

TEST(HttpServer, ServesTwoCallsAtOnce) {
  SteeredTools tools(2);
  RunningServer server(tools.server());
  const UniqueFd first = send_call(server.port(), "meet");
  const UniqueFd second = send_call(server.port(), "meet");
  std::string answers[2];
  std::thread reader([&] { answers[0] = read_all(first); });
  answers[1] = read_all(second);
  reader.join();
  for (const auto& answer : answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const auto spans = tools.spans();
  ASSERT_EQ(spans.size(), 2U);
  EXPECT_LT(spans[0].first, spans[1].second);
  EXPECT_LT(spans[1].first, spans[0].second);
}

TEST(HttpServer, ClosingTheConnectionCancelsTheCallAndServingGoesOn) {
  SteeredTools tools(2);
  RunningServer server(tools.server());
  {
    const UniqueFd hanging = send_call(server.port(), "hang");
    tools.await_arrivals(1);
  }
  EXPECT_EQ(tools.cancelled(), 1);
  // The worker is free again: two meeting calls need both.
  const UniqueFd first = send_call(server.port(), "meet");
  const UniqueFd second = send_call(server.port(), "meet");
  std::string other;
  std::thread reader([&] { other = read_all(first); });
  EXPECT_TRUE(read_all(second).starts_with("HTTP/1.1 200"));
  reader.join();
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200"));
}

TEST(HttpServer, StoppingCancelsWhatOutlivesTheGrace) {
  SteeredTools tools(2);
  RunningServer server(tools.server(), std::chrono::seconds(0));
  const UniqueFd hanging = send_call(server.port(), "hang");
  tools.await_arrivals(1);
  server.stop();
  EXPECT_EQ(tools.cancelled(), 1);
  const std::string answer = read_all(hanging);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
}

TEST(HttpServer, APostedCancellationStopsOnlyItsSessionsRequest) {
  SteeredTools tools(2);
  RunningServer server(tools.server());
  const UniqueFd mine = send_call(server.port(), "hang", 1, "Mcp-Session-Id: mine\r\n");
  const UniqueFd theirs = send_call(server.port(), "hang", 1, "Mcp-Session-Id: theirs\r\n");
  tools.await_arrivals(2);
  cancel_until_answered(server.port(), "mine", 1, mine);
  const std::string answer = read_all(mine);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("text/event-stream"), std::string::npos) << answer;
  EXPECT_EQ(tools.cancelled(), 1);
  EXPECT_FALSE(readable(theirs, std::chrono::milliseconds(0)));
}

TEST(HttpServer, ACancelledQueuedRequestIsAnsweredAndNeverRuns) {
  SteeredTools tools(2);
  RunningServer server(tools.server());
  const UniqueFd first = send_call(server.port(), "hang", 1, "Mcp-Session-Id: s\r\n");
  const UniqueFd second = send_call(server.port(), "hang", 2, "Mcp-Session-Id: s\r\n");
  tools.await_arrivals(2);
  // Both workers hang: the third waits in the queue.
  const UniqueFd queued = send_call(server.port(), "hang", 3, "Mcp-Session-Id: s\r\nAccept: application/json\r\n");
  cancel_until_answered(server.port(), "s", 3, queued);
  const std::string answer = read_all(queued);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 202")) << answer;
  cancel_until_answered(server.port(), "s", 1, first);
  cancel_until_answered(server.port(), "s", 2, second);
  EXPECT_TRUE(read_all(first).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(read_all(second).starts_with("HTTP/1.1 200"));
  // A worker is free again; the cancelled request never came to one.
  const UniqueFd later = send_call(server.port(), "meet");
  EXPECT_TRUE(read_all(later).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(tools.arrived(), 3);
}

// Tokens whose check must wait for the authorization server's keys are
// checked on a worker; the principal they name still keeps one client's
// cancellations from another's, and a refused one is answered there.
TEST(HttpServer, TokensCheckedOnAWorkerKeepCancellationsToTheirPrincipal) {
  SteeredTools tools(2);
  RunningServer server(tools.server(), std::chrono::seconds(30), [](HttpSettings& settings) {
    settings.workers = 3;
    BearerAuthorization bearer;
    bearer.check = [](const std::string* authorization) -> std::expected<std::string, BearerRefused> {
      if (authorization != nullptr && authorization->starts_with("Bearer agent-")) return authorization->substr(7);
      return std::unexpected(BearerRefused{401, "Bearer error=\"invalid_token\"", BearerRefusal::Signature});
    };
    bearer.check_now = [](const std::string*) -> std::optional<std::expected<std::string, BearerRefused>> {
      return std::nullopt;
    };
    settings.bearer = std::move(bearer);
  });
  const std::string mine = "Authorization: Bearer agent-1\r\n";
  const std::string theirs = "Authorization: Bearer agent-2\r\n";
  const UniqueFd my_call = send_call(server.port(), "hang", 1, "Mcp-Session-Id: s\r\n" + mine);
  const UniqueFd their_call = send_call(server.port(), "hang", 1, "Mcp-Session-Id: s\r\n" + theirs);
  tools.await_arrivals(2);
  cancel_until_answered(server.port(), "s", 1, my_call, mine);
  EXPECT_TRUE(read_all(my_call).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(tools.cancelled(), 1);
  EXPECT_FALSE(readable(their_call, std::chrono::milliseconds(0)));

  const UniqueFd forged = send_call(server.port(), "meet", 2, "Authorization: Bearer forged\r\n");
  const std::string refused = read_all(forged);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Bearer error=\"invalid_token\""), std::string::npos) << refused;
  cancel_until_answered(server.port(), "s", 1, their_call, theirs);
  EXPECT_TRUE(read_all(their_call).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace vk::http
