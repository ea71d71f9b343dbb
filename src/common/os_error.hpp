// The one formatter for operating-system errors.
#pragma once

#include <string>

namespace vk {

/// "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace vk
