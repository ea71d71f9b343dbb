/*
 * Runs admitted jobs on a fixed set of threads. One mutex guards the queue, the running count and
 * both flags. work_ready_ wakes workers, and drained_ wakes callers waiting for the pool to be
 * idle. The expected order is construct, start, admit, then close, then wait for idleness, and
 * finally finish, which the destructor also calls.
 */
#include "transport_http/worker_pool.hpp"

#include <algorithm>

namespace vk::http {

WorkerPool::WorkerPool(std::size_t workers, std::size_t queue) : workers_(workers), queue_bound_(queue) {}

WorkerPool::~WorkerPool() { finish(); }

void WorkerPool::start() {
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::Admission WorkerPool::admit(Job& job) {
  std::unique_lock hold(lock_);
  if (closed_) return Admission::Closed;
  // Idle workers take what is queued at once; beyond them, `queue` may wait.
  const std::size_t idle = workers_ - running_;
  // For example, with 4 workers, 3 running and a queue bound of 2, one worker is idle, so up to 3
  // jobs may be queued.
  if (queue_.size() >= idle + queue_bound_) return Admission::Busy;
  // queued() runs under the lock, before the push, so no worker can take the job before it has
  // been told.
  job.queued();
  queue_.push_back(&job);
  hold.unlock();
  work_ready_.notify_one();
  return Admission::Queued;
}

bool WorkerPool::withdraw(Job& job) {
  {
    const std::lock_guard hold(lock_);
    // erase returns 0 when a worker has already taken the job, and then it will run.
    if (std::erase(queue_, &job) == 0) return false;
  }
  // Removing the last waiting job can leave the pool idle, so the waiters are woken.
  drained_.notify_all();
  return true;
}

std::size_t WorkerPool::waiting() {
  const std::lock_guard hold(lock_);
  return queue_.size();
}

void WorkerPool::close() {
  const std::lock_guard hold(lock_);
  closed_ = true;
}

bool WorkerPool::wait_idle_for(std::chrono::steady_clock::duration bound) {
  std::unique_lock hold(lock_);
  return drained_.wait_for(hold, bound, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::wait_idle() {
  std::unique_lock hold(lock_);
  drained_.wait(hold, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::finish() {
  {
    const std::lock_guard hold(lock_);
    finishing_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::work() {
  while (true) {
    Job* job = nullptr;
    {
      std::unique_lock hold(lock_);
      work_ready_.wait(hold, [&] { return finishing_ || !queue_.empty(); });
      // The queue is only empty here when finishing, so workers drain every queued job before they
      // exit.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      ++running_;
    }
    job->run();
    {
      const std::lock_guard hold(lock_);
      --running_;
    }
    // Waiters are woken before ran(), so ran() stays the last touch on the job.
    drained_.notify_all();
    job->ran();
  }
}

}  // namespace vk::http
