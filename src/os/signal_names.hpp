// The conventional names of the Linux signals, as wait statuses show them.
#pragma once

#include <string_view>

namespace vk::os {

/// "SIGHUP" ... "SIGSYS" for the classic signals (SIGIO rather than SIGPOLL,
/// SIGABRT rather than SIGIOT), empty for real-time and unknown signals.
[[nodiscard]] std::string_view signal_name(int number) noexcept;

}  // namespace vk::os
