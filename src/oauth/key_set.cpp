#include "oauth/key_set.hpp"

#include <utility>

namespace vk::oauth {

KeySet::KeySet(Fetch fetch, Clock clock, Log log)
    : fetch_(std::move(fetch)), clock_(std::move(clock)), log_(std::move(log)) {}

KeySet::View KeySet::current() { return keys(false); }

KeySet::View KeySet::refreshed() { return keys(true); }

bool KeySet::due(std::chrono::steady_clock::time_point now, bool unknown_key) const {
  if (tried_ && now - *tried_ < kFetchSpacing) return false;
  return unknown_key || !fetched_ || now - *fetched_ >= kMaxAge;
}

KeySet::View KeySet::view() const { return View{keys_, failed_}; }

KeySet::View KeySet::keys(bool unknown_key) {
  {
    const std::lock_guard hold(state_lock_);
    if (!due(clock_(), unknown_key)) return view();
  }
  // Whoever waited here behind another fetch finds it done and takes its keys.
  const std::lock_guard fetching(fetch_lock_);
  const auto now = clock_();
  {
    const std::lock_guard hold(state_lock_);
    if (!due(now, unknown_key)) return view();
    tried_ = now;
  }
  auto fetched = fetch_();
  std::expected<std::vector<Jwk>, std::string> parsed =
      fetched ? parse_key_set(*fetched) : std::unexpected(std::move(fetched).error());
  if (!parsed) {
    if (log_) log_("authorization server's keys unavailable: " + parsed.error() + "\n");
    const std::lock_guard hold(state_lock_);
    failed_ = true;
    return view();
  }
  auto keys = std::make_shared<const std::vector<Jwk>>(std::move(*parsed));
  const std::lock_guard hold(state_lock_);
  keys_ = std::move(keys);
  fetched_ = now;
  failed_ = false;
  return view();
}

}  // namespace vk::oauth
