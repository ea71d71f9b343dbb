// Small POSIX I/O helpers.
#pragma once

#include <string_view>

namespace vk {

/// Writes all of `data` to `fd`, retrying after interruptions and short
/// writes; false (errno set) when the descriptor refuses it.
[[nodiscard]] bool write_all(int fd, std::string_view data) noexcept;

}  // namespace vk
