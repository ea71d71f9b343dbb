// Which entered requests a cancellation reaches: only those under its whole
// key (token, session, id); those taken back leave, the rest stay until they
// leave themselves.
#include "transport_http/cancel_registry.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vk::http {
namespace {

struct Request : Cancellable {
  Request() { wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }
  bool woken() const {
    std::uint64_t count = 0;
    return ::read(wake.get(), &count, sizeof count) == sizeof count && count != 0;
  }
};

TEST(CancelRegistry, ReachesOnlyTheWholeKey) {
  CancelRegistry registry;
  Request target, same_id_other_session, same_id_other_token, other_id, same_id_other_principal;
  registry.enter({0, "", "session", "1"}, target);
  registry.enter({0, "", "other", "1"}, same_id_other_session);
  registry.enter({1, "", "session", "1"}, same_id_other_token);
  registry.enter({0, "", "session", "2"}, other_id);
  registry.enter({0, "client-b", "session", "1"}, same_id_other_principal);

  const auto withdrawn = registry.cancel({0, "", "session", "1"}, [](Cancellable&) { return false; });
  EXPECT_TRUE(withdrawn.empty());
  EXPECT_TRUE(target.cancel_asked);
  EXPECT_TRUE(target.woken());
  for (const Request* untouched : {&same_id_other_session, &same_id_other_token, &other_id, &same_id_other_principal}) {
    EXPECT_FALSE(untouched->cancel_asked);
    EXPECT_FALSE(untouched->woken());
  }
  // Not taken back, it stays entered: a second cancellation reaches it again.
  target.cancel_asked = false;
  (void)registry.cancel({0, "", "session", "1"}, [](Cancellable&) { return false; });
  EXPECT_TRUE(target.cancel_asked);

  // Once left, nothing reaches it.
  registry.leave(target);
  target.cancel_asked = false;
  (void)registry.cancel({0, "", "session", "1"}, [](Cancellable&) { return true; });
  EXPECT_FALSE(target.cancel_asked);
  registry.leave(target);  // leaving twice is harmless
}

TEST(CancelRegistry, WithdrawnRequestsLeaveAndAreReturned) {
  CancelRegistry registry;
  Request waiting, running;
  registry.enter({0, "", "s", "7"}, waiting);
  registry.enter({0, "", "s", "7"}, running);
  const auto withdrawn = registry.cancel({0, "", "s", "7"}, [&](Cancellable& request) { return &request == &waiting; });
  ASSERT_EQ(withdrawn.size(), 1U);
  EXPECT_EQ(withdrawn.front(), &waiting);
  EXPECT_FALSE(waiting.entry);
  EXPECT_TRUE(running.entry);
  EXPECT_TRUE(waiting.cancel_asked && running.cancel_asked);
  registry.leave(running);
  EXPECT_FALSE(running.entry);
}

}  // namespace
}  // namespace vk::http
