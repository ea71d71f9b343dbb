/*
 * Checks passed_listening_socket, which takes the LISTEN_PID and LISTEN_FDS texts, this process's
 * id and the first descriptor number, and returns an expected value holding an optional passed
 * listener. Each test makes a real descriptor (a kernel-bound socket or a pipe end) and passes its
 * number as the first descriptor. Variables that are unset or name another process give success
 * with no socket. Bad numbers and unusable descriptors give StdioGatewayIneligible with a message
 * naming the refusal. A loopback listener comes back with its host and port, marked close-on-exec
 * and non-blocking.
 */
#include "transport_http/passed_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vk::http {
namespace {

// A TCP socket of `type` bound to `host` (port chosen by the kernel),
// listening when `listen` says so.
UniqueFd bound_socket(const char* host, int type = SOCK_STREAM, bool listen = true) {
  UniqueFd fd(::socket(AF_INET, type, 0));
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port and tests running at
  // once cannot collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &address.sin_addr);
  // EXPECT rather than ASSERT because the helper returns a value; a failed bind is recorded but
  // the descriptor is still returned.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listen) {
    // Leaving this step out is what makes the "is not listening" case.
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

// Only the read end is kept, so the result is an open descriptor that is not a socket, for the "is
// not a socket" refusal.
UniqueFd pipe_end() {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

TEST(PassedSocket, NothingPassedUnlessTheVariablesNameThisProcess) {
  const pid_t self = ::getpid();
  const std::string me = std::to_string(self);
  const std::string other = std::to_string(self + 1);
  struct Case {
    const char* pid;
    const char* fds;
  };
  // Four ways to say "nothing passed": both unset, an empty pid, the pid of another process (self
  // + 1), and a count of "0" for this process.
  for (const Case& c : {Case{nullptr, nullptr}, Case{"", "1"}, Case{other.c_str(), "1"}, Case{me.c_str(), "0"}}) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)"));
    // No descriptor exists in these cases, so -1 stands as the first descriptor.
    const auto passed = passed_listening_socket(c.pid, c.fds, self, /*first=*/-1);
    ASSERT_TRUE(passed.has_value()) << passed.error().to_string();
    EXPECT_FALSE(passed->has_value());
  }
}

TEST(PassedSocket, RefusesWhatItCannotServeOn) {
  const pid_t self = ::getpid();
  const std::string me = std::to_string(self);
  struct Case {
    std::string name;
    std::function<UniqueFd()> make;
    const char* pid;
    const char* fds;
    std::string refusal;
  };
  const Case cases[] = {
      {"pid not a number", [] { return UniqueFd(); }, "12x", "1", "LISTEN_PID must be a process id"},
      {"count not a number", [] { return UniqueFd(); }, me.c_str(), "one", "LISTEN_FDS must be a number of sockets"},
      {"two sockets", [] { return UniqueFd(); }, me.c_str(), "2",
       "serving over HTTP takes one passed socket; LISTEN_FDS is 2"},
      {"a pipe", pipe_end, me.c_str(), "1", "is not a socket"},
      {"datagrams", [] { return bound_socket("127.0.0.1", SOCK_DGRAM, false); }, me.c_str(), "1",
       "is not a stream socket"},
      {"bound, not listening", [] { return bound_socket("127.0.0.1", SOCK_STREAM, false); }, me.c_str(), "1",
       "is not listening"},
      {"every address", [] { return bound_socket("0.0.0.0"); }, me.c_str(), "1", "must listen on a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = c.make();
    // Cases whose refusal comes from the variables alone make no descriptor, and -1 is passed for
    // them.
    const auto passed = passed_listening_socket(c.pid, c.fds, self, fd.is_open() ? fd.get() : -1);
    ASSERT_FALSE(passed.has_value());
    EXPECT_EQ(passed.error().code, ServerErrorCode::StdioGatewayIneligible);
    EXPECT_NE(passed.error().message.find(c.refusal), std::string::npos) << passed.error().message;
  }
}

TEST(PassedSocket, TakesALoopbackListenerAndKeepsItFromChildren) {
  UniqueFd fd = bound_socket("127.0.0.1");
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Ownership is released here because the returned listener holds this same descriptor, as the
  // next assertions check.
  const int descriptor = fd.release();
  auto passed = passed_listening_socket(std::to_string(::getpid()).c_str(), "1", ::getpid(), descriptor);
  ASSERT_TRUE(passed.has_value()) << passed.error().to_string();
  ASSERT_TRUE(passed->has_value());
  EXPECT_EQ((*passed)->listener.get(), descriptor);
  EXPECT_EQ((*passed)->host, "127.0.0.1");
  // sin_port is in network byte order, hence ntohs before comparing with the returned port.
  EXPECT_EQ((*passed)->port, ntohs(address.sin_port));
  // Close-on-exec is a descriptor flag read with F_GETFD, while non-blocking is a file status flag
  // read with F_GETFL, so two different queries are needed.
  EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace vk::http
