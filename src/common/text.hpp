// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// True when `text` is empty after removing leading and trailing Unicode
/// White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

/// True when `code_point` is in the Unicode White_Space set above.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
/// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// `text` without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vk
