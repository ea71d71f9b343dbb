// A fixed set of worker threads and the bounded queue in front of them: which
// jobs are admitted, which wait, and when the pool is idle. Knows nothing of
// HTTP or MCP: a job is anything with the three steps below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::http {

class WorkerPool {
 public:
  /// A piece of work for the pool; the pool never owns it.
  class Job {
   public:
    /// Called under the pool's lock as the job is queued, before any worker
    /// can take it.
    virtual void queued() = 0;
    /// Runs the job on a worker; what it throws is its own to catch.
    virtual void run() = 0;
    /// Called on the worker once the pool no longer counts the job; the last
    /// the pool touches it.
    virtual void ran() = 0;

   protected:
    Job() = default;
    Job(const Job&) = default;
    Job& operator=(const Job&) = default;
    ~Job() = default;
  };

  enum class Admission {
    Queued,  ///< a worker will run it
    Busy,    ///< every worker is busy and the queue is full
    Closed,  ///< the pool takes no more jobs
  };

  /// `workers` threads; beyond the idle ones, `queue` jobs may wait.
  WorkerPool(std::size_t workers, std::size_t queue);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  /// Finishes, if not yet finished.
  ~WorkerPool();

  /// Starts the workers.
  void start();
  /// Queues `job` when a worker or a place in the queue is free.
  [[nodiscard]] Admission admit(Job& job);
  /// Takes `job` back while it still waits; whether it did (then it never runs).
  [[nodiscard]] bool withdraw(Job& job);
  /// How many jobs wait for a worker.
  [[nodiscard]] std::size_t waiting();
  /// Admits nothing more.
  void close();
  /// Waits until nothing waits or runs, at most `bound`; whether it came to that.
  [[nodiscard]] bool wait_idle_for(std::chrono::steady_clock::duration bound);
  /// Waits until nothing waits or runs.
  void wait_idle();
  /// Lets the workers end once the queue is empty and joins them.
  void finish();

 private:
  void work();

  const std::size_t workers_;
  const std::size_t queue_bound_;
  std::vector<std::thread> threads_;

  // Guards the queue, the count of running jobs and the flags.
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable drained_;
  std::deque<Job*> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  bool finishing_ = false;
};

}  // namespace vk::http
