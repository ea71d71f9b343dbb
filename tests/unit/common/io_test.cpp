#include "common/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace vk {
namespace {

TEST(RetryOnInterrupt, RetriesOnlyWhileInterrupted) {
  struct Outcome {
    int result;
    int error;
  };
  const struct {
    std::vector<Outcome> outcomes;  // what each call returns, in turn
    std::size_t calls;              // how many calls are made
  } cases[] = {
      {{{7, 0}}, 1},
      {{{0, EINTR}}, 1},  // errno is only read after a failure
      {{{-1, EINTR}, {-1, EINTR}, {3, 0}}, 3},
      {{{-1, EAGAIN}, {3, 0}}, 1},
      {{{-1, EINTR}, {-1, EBADF}, {3, 0}}, 2},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    const int result = retry_on_interrupt([&] {
      const Outcome& outcome = c.outcomes[calls++];
      errno = outcome.error;
      return outcome.result;
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.outcomes[c.calls - 1].result);
    EXPECT_EQ(errno, c.outcomes[c.calls - 1].error);
  }
}

// Whether `fd` names an open descriptor of this process.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsOwnershipOver) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int first = fds[0];
  const int second = fds[1];
  int again[2];
  {
    UniqueFd owner(first);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.is_open());
    EXPECT_EQ(moved.get(), first);

    UniqueFd other(second);
    other = std::move(moved);  // closes `second`, takes `first`
    EXPECT_FALSE(is_open_descriptor(second));
    EXPECT_TRUE(is_open_descriptor(first));
    other.reset();
    EXPECT_FALSE(other.is_open());
    EXPECT_FALSE(is_open_descriptor(first));
    // New descriptors take the freed numbers: the emptied owners going out of
    // scope must leave them open.
    ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
  }
  EXPECT_TRUE(is_open_descriptor(again[0]));
  EXPECT_TRUE(is_open_descriptor(again[1]));
  ::close(again[0]);
  ::close(again[1]);
}

}  // namespace
}  // namespace vk
