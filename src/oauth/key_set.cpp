/*
 * Holds the authorization server's key set behind two locks. state_lock_ guards the timestamps,
 * flags and keys pointer for short checks, while fetch_lock_ lets only one fetch run at a time and
 * is the only lock held during it. keys() decides under the state lock whether a fetch is due,
 * then checks again under the fetch lock, so callers queued behind one fetch take its result
 * instead of fetching again. Views hand out shared pointers, so replaced keys stay alive for
 * whoever still holds them.
 */
#include "oauth/key_set.hpp"

#include <utility>

namespace vk::oauth {

KeySet::KeySet(Fetch fetch, Clock clock, Log log)
    : fetch_(std::move(fetch)), clock_(std::move(clock)), log_(std::move(log)) {}

KeySet::View KeySet::current(bool may_wait) { return keys(false, may_wait); }

KeySet::View KeySet::refreshed(bool may_wait) { return keys(true, may_wait); }

// With 30-second spacing: a fetch that failed 10 seconds ago blocks every new try; an unknown key
// refetches unless an unknown key already did so in the last 30 seconds; otherwise a fetch is due
// only with no keys yet or keys at least 10 minutes old.
bool KeySet::due(std::chrono::steady_clock::time_point now, bool unknown_key) const {
  const auto within_spacing = [&](const auto& when) { return when && now - *when < kFetchSpacing; };
  if (failed_ && within_spacing(tried_)) return false;
  if (unknown_key) return !within_spacing(refetched_);
  if (within_spacing(tried_)) return false;
  return !fetched_ || now - *fetched_ >= kMaxAge;
}

KeySet::View KeySet::view() const { return View{keys_, failed_}; }

KeySet::View KeySet::keys(bool unknown_key, bool may_wait) {
  {
    const std::lock_guard hold(state_lock_);
    // A fetch under way may bring what is missing (the first keys, a key
    // rotated in): it is waited for below rather than answered without.
    const bool wait = fetching_ && (unknown_key || !keys_);
    if (!wait && !due(clock_(), unknown_key)) return view();
    if (!may_wait) {
      View deferred = view();
      deferred.deferred = true;
      return deferred;
    }
  }
  // Whoever waited here behind another fetch finds it done and takes its keys.
  const std::lock_guard fetching(fetch_lock_);
  const auto now = clock_();
  {
    const std::lock_guard hold(state_lock_);
    // Checks again after taking the fetch lock: a fetch that finished while this caller waited has
    // set the times, so due is false and its keys are returned.
    if (!due(now, unknown_key)) return view();
    tried_ = now;
    if (unknown_key) refetched_ = now;
    fetching_ = true;
  }
  auto fetched = fetch_();
  std::expected<std::vector<Jwk>, std::string> parsed =
      fetched ? parse_key_set(*fetched) : std::unexpected(std::move(fetched).error());
  if (!parsed) {
    if (log_) log_("authorization server's keys unavailable: " + parsed.error() + "\n");
    const std::lock_guard hold(state_lock_);
    fetching_ = false;
    // A failure keeps the old keys, and failed_ makes due refuse any fetch until kFetchSpacing has
    // passed since tried_.
    failed_ = true;
    return view();
  }
  auto keys = std::make_shared<const std::vector<Jwk>>(std::move(*parsed));
  const std::lock_guard hold(state_lock_);
  keys_ = std::move(keys);
  fetched_ = now;
  fetching_ = false;
  failed_ = false;
  return view();
}

}  // namespace vk::oauth
