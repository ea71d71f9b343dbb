// Text helpers shared by every module.
#pragma once

#include <cstddef>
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

/// One step of UTF-8 decoding.
struct Utf8Unit {
  std::size_t length;     ///< bytes taken, at least 1
  bool well_formed;       ///< a whole well-formed sequence encoding `code_point`
  char32_t code_point;    ///< 0 when not well-formed
};

/// The unit at `pos` (which must be inside `bytes`): a well-formed sequence,
/// or else the maximal ill-formed subpart there: the longest run of bytes
/// that starts some well-formed sequence (at least one byte).
[[nodiscard]] Utf8Unit next_utf8_unit(std::string_view bytes, std::size_t pos) noexcept;

/// `bytes` decoded lossily: each maximal ill-formed subpart becomes one
/// U+FFFD (the bytes `A E2 82 B` read as `A`, U+FFFD, `B`).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// `text` with every control character (U+0000..U+001F, U+007F..U+009F)
/// written as an escape: `\b`, `\t`, `\n`, `\f`, `\r`, otherwise `\u` and four
/// lower-case hex digits. Everything else is kept as it is. For values quoted
/// inside a one-line report.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

/// `text` without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vk
