// The worker pool's admission and its queue: how many jobs it takes beyond
// its idle workers, that a withdrawn job never runs, and that a closed pool
// takes nothing.
#include "transport_http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace vk::http {
namespace {

// A job that runs until released, counting its steps.
struct Gate final : WorkerPool::Job {
  std::shared_future<void> open;
  std::atomic<int> queued_calls{0};
  std::atomic<int> runs{0};
  std::atomic<int> ran_calls{0};

  explicit Gate(std::shared_future<void> released) : open(std::move(released)) {}
  void queued() override { ++queued_calls; }
  void run() override {
    ++runs;
    open.wait();
  }
  void ran() override { ++ran_calls; }
};

TEST(WorkerPool, AdmitsTheIdleWorkersAndTheQueueThenRefuses) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  Gate first(released), second(released), waiting(released), refused(released);
  WorkerPool pool(2, 1);
  pool.start();
  EXPECT_EQ(pool.admit(first), WorkerPool::Admission::Queued);
  EXPECT_EQ(pool.admit(second), WorkerPool::Admission::Queued);
  // Two workers busy (or about to be) and one place to wait.
  while (first.runs == 0 || second.runs == 0) std::this_thread::yield();
  EXPECT_EQ(pool.admit(waiting), WorkerPool::Admission::Queued);
  EXPECT_EQ(pool.admit(refused), WorkerPool::Admission::Busy);
  EXPECT_EQ(refused.queued_calls, 0);

  // A waiting job taken back never runs, and only once.
  EXPECT_TRUE(pool.withdraw(waiting));
  EXPECT_FALSE(pool.withdraw(waiting));
  EXPECT_FALSE(pool.withdraw(first));  // running: not the queue's to give back

  pool.close();
  EXPECT_EQ(pool.admit(refused), WorkerPool::Admission::Closed);
  EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(20)));
  release.set_value();
  pool.wait_idle();
  pool.finish();
  EXPECT_EQ(first.runs + second.runs, 2);
  EXPECT_EQ(first.ran_calls + second.ran_calls, 2);
  EXPECT_EQ(waiting.queued_calls, 1);
  EXPECT_EQ(waiting.runs, 0);
  EXPECT_EQ(refused.runs, 0);
}

}  // namespace
}  // namespace vk::http
