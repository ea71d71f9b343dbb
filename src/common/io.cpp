/*
 * Writes a whole buffer to a descriptor, looping over short and interrupted writes until done or
 * refused.
 */
#include "common/io.hpp"

#include <unistd.h>

namespace vk {

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = retry_on_interrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vk
