// Small POSIX I/O helpers.
#pragma once

#include <cerrno>
#include <concepts>
#include <string_view>

namespace vk {

/// Calls `call` again for as long as it fails with EINTR (a negative result
/// with errno EINTR), and returns its first other result, errno as it left it.
template <std::invocable Call>
[[nodiscard]] auto retry_on_interrupt(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

/// Writes all of `data` to `fd`, retrying after interruptions and short
/// writes; false (errno set) when the descriptor refuses it.
[[nodiscard]] bool write_all(int fd, std::string_view data) noexcept;

}  // namespace vk
