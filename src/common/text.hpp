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
/// that starts some well-formed sequence (at least one byte). Inline: the
/// JSON reader steps through every non-ASCII string byte with it, and callers
/// that only need the length let the compiler drop the decoding.
[[nodiscard]] inline Utf8Unit next_utf8_unit(std::string_view bytes, std::size_t pos) noexcept {
  const std::size_t available = bytes.size() - pos;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const auto continues = [&](std::size_t i) { return i < available && (byte(i) & 0xC0u) == 0x80u; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, lead};
  // The sequence length and the range of the second byte, which excludes
  // overlong forms, surrogates and values above U+10FFFF. A byte that cannot
  // continue the sequence ends the ill-formed part before it; it is read
  // again as the start of the next unit.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  if (available < 2 || byte(1) < low || byte(1) > high) return {1, false, 0};
  cp = (cp << 6) | (byte(1) & 0x3Fu);
  if (length == 2) return {2, true, cp};
  if (!continues(2)) return {2, false, 0};
  cp = (cp << 6) | (byte(2) & 0x3Fu);
  if (length == 3) return {3, true, cp};
  if (!continues(3)) return {3, false, 0};
  return {4, true, (cp << 6) | (byte(3) & 0x3Fu)};
}

/// `bytes` decoded lossily: each maximal ill-formed subpart becomes one
/// U+FFFD (the bytes `A E2 82 B` read as `A`, U+FFFD, `B`).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// `text` with every control character (U+0000..U+001F, U+007F..U+009F)
/// written as an escape: `\b`, `\t`, `\n`, `\f`, `\r`, otherwise `\u` and four
/// lower-case hex digits. Everything else is kept as it is. For values quoted
/// inside a one-line report.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

/// `text` with A-Z as a-z; every other byte as it is.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

/// `text` without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vk
