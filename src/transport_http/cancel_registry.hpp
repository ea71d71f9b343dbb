// Which in-flight requests a posted cancellation reaches: those entered under
// the key it names (the token or principal, the session and the request id). Knows
// nothing of HTTP or of what a request does; its caller answers the requests
// it takes back before they ran.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/unique_fd.hpp"

namespace vk::http {

/// What a posted cancellation must match to stop a request: the static token
/// both presented (SIZE_MAX without one), the principal an authorization
/// server's token named for both (empty without one), the session both named
/// and the id.
using CancelKey = std::tuple<std::size_t, std::string, std::string, std::string>;

/// Wakes whoever watches the eventfd `fd`.
void signal_event(int fd);

/// The part of an in-flight request that a cancellation reaches.
struct Cancellable {
  /// Set by a posted cancellation, which then writes `wake`.
  std::atomic<bool> cancel_asked{false};
  UniqueFd wake;  ///< an eventfd, open before the request is entered
  /// Its place in the registry while entered; the registry's, under its lock.
  std::optional<std::multimap<CancelKey, Cancellable*>::iterator> entry;
};

/// The requests posted cancellations may reach, queued or running. Safe to
/// use from several threads.
class CancelRegistry {
 public:
  /// Enters `request` under `key`: cancellations find it until it leaves.
  void enter(CancelKey key, Cancellable& request);
  /// Takes `request` out; nothing when it is not entered.
  void leave(Cancellable& request);
  /// Tells every request entered under `key` that it is cancelled. Those
  /// `withdraw` takes back (requests still waiting, which will never run)
  /// leave the registry and are returned for the caller to answer; the rest
  /// stay entered until they leave as they finish.
  [[nodiscard]] std::vector<Cancellable*> cancel(const CancelKey& key,
                                                 const std::function<bool(Cancellable&)>& withdraw);

 private:
  std::mutex lock_;
  std::multimap<CancelKey, Cancellable*> entries_;
};

}  // namespace vk::http
