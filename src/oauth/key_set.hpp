// The authorization server's signing keys, shared by every request: fetched
// on first use, again when older than ten minutes, and again when a token
// names a key the set lacks, but never more than once in thirty seconds,
// however many requests ask (a key rotated in at the server is taken up on
// the next fetch; a server that is down is not hammered). Safe to use from
// several threads at once.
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

  /// The keys at one moment (null before any fetch succeeded), and whether
  /// the last fetch failed.
  struct View {
    std::shared_ptr<const std::vector<Jwk>> keys;
    bool unavailable = false;
  };

  /// The keys, fetched first when there are none yet or they are older than
  /// kMaxAge, unless a fetch was tried within kFetchSpacing.
  [[nodiscard]] View current();
  /// The keys after a token named one the set lacks: fetched again unless a
  /// fetch was tried within kFetchSpacing.
  [[nodiscard]] View refreshed();

 private:
  [[nodiscard]] View keys(bool unknown_key);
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
  bool failed_ = false;                                           // whether that one failed
};

}  // namespace vk::oauth
