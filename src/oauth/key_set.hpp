// The authorization server's signing keys, shared by every request: fetched
// on first use and again when older than ten minutes; fetched again when a
// token names a key the set lacks (a key rotated in at the server), but for
// that reason at most once in thirty seconds, however many requests ask; and
// a server whose last fetch failed is not asked again within thirty seconds
// (a server that is down is not hammered). A caller that must not wait for a
// fetch (the thread that reads every connection's head) is told to ask again
// where waiting does no harm. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oauth/token.hpp"

namespace vk::oauth {

class KeySet {
 public:
  /// Fetches the key set document; why not when it cannot.
  using Fetch = std::function<std::expected<std::string, std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// Takes one line of the operator's log (ending in a line feed).
  using Log = std::function<void(std::string)>;

  static constexpr std::chrono::seconds kFetchSpacing{30};
  static constexpr std::chrono::minutes kMaxAge{10};

  KeySet(Fetch fetch, Clock clock, Log log);

  /// The keys at one moment (null before any fetch succeeded), whether the
  /// last fetch failed, and whether the keys wanted a fetch that a caller
  /// who may not wait was spared (it asks again where it may).
  struct View {
    std::shared_ptr<const std::vector<Jwk>> keys;
    bool unavailable = false;
    bool deferred = false;
  };

  /// The keys, fetched first when there are none yet or they are older than
  /// kMaxAge (or waited for while such a fetch is under way); without
  /// `may_wait`, deferred instead.
  [[nodiscard]] View current(bool may_wait = true);
  /// The keys after a token named one the set lacks: fetched again unless
  /// that was done within kFetchSpacing; without `may_wait`, deferred instead.
  [[nodiscard]] View refreshed(bool may_wait = true);

 private:
  [[nodiscard]] View keys(bool unknown_key, bool may_wait);
  // Whether a fetch is due at `now` (under state_lock_).
  [[nodiscard]] bool due(std::chrono::steady_clock::time_point now, bool unknown_key) const;
  [[nodiscard]] View view() const;

  const Fetch fetch_;
  const Clock clock_;
  const Log log_;
  std::mutex fetch_lock_;  // one fetch at a time; held across it
  mutable std::mutex state_lock_;  // the fields below; never held across a fetch
  std::shared_ptr<const std::vector<Jwk>> keys_;
  std::optional<std::chrono::steady_clock::time_point> fetched_;  // the last fetch that succeeded
  std::optional<std::chrono::steady_clock::time_point> tried_;    // the last fetch tried
  std::optional<std::chrono::steady_clock::time_point> refetched_;  // the last fetch an unknown key asked for
  bool failed_ = false;                                           // whether that one failed
  bool fetching_ = false;                                         // whether a fetch is under way
};

}  // namespace vk::oauth
