/*
 * Keeps in-flight requests in a multimap keyed by CancelKey, guarded by one mutex. enter and leave
 * keep each request's own iterator into that map current, so leaving needs no search. cancel flags
 * and wakes every request under a key, and removes the ones its caller withdraws.
 */
#include "transport_http/cancel_registry.hpp"

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vk::http {

// Adds one to the eventfd's counter; the write's result is discarded.
void signal_event(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void CancelRegistry::enter(CancelKey key, Cancellable& request) {
  const std::lock_guard hold(lock_);
  request.entry = entries_.emplace(std::move(key), &request);
}

void CancelRegistry::leave(Cancellable& request) {
  const std::lock_guard hold(lock_);
  if (request.entry) entries_.erase(*request.entry);
  request.entry.reset();
}

std::vector<Cancellable*> CancelRegistry::cancel(const CancelKey& key,
                                                 const std::function<bool(Cancellable&)>& withdraw) {
  // A running request is told through its wake-up descriptor; a waiting one
  // is taken back, to be answered without ever running.
  std::vector<Cancellable*> withdrawn;
  const std::lock_guard hold(lock_);
  const auto [first, last] = entries_.equal_range(key);
  // The iterator advances only for a request that stays. Otherwise erase returns the next entry,
  // so removing during the walk keeps the loop valid. The flag is stored before the wake, so a
  // watcher woken by the descriptor finds it set.
  for (auto it = first; it != last;) {
    Cancellable& request = *it->second;
    request.cancel_asked.store(true);
    signal_event(request.wake.get());
    if (!withdraw(request)) {
      ++it;
      continue;
    }
    request.entry.reset();
    it = entries_.erase(it);
    withdrawn.push_back(&request);
  }
  return withdrawn;
}

}  // namespace vk::http
