// The program's one JSON writer: compact text with object members sorted.
#pragma once

#include <cstddef>
#include <string>

#include "common/json_value.hpp"

namespace vk {

/// Appends the compact form of `value` to `out`: no insignificant white space,
/// keys sorted, only `"`, `\` and characters below U+0020 escaped (`\n` and
/// the like, otherwise `\u` with lower-case hex digits), bytes that are not
/// UTF-8 written as utf8_lossy reads them; integers in decimal, other numbers
/// as append_number_text writes them.
void write_json(const Json& value, std::string& out);

/// The compact form of `value` as a new string.
[[nodiscard]] std::string to_json_text(const Json& value);

/// The size of `value`'s compact form, as write_json writes it.
struct JsonTextSize {
  std::size_t bytes = 0;
  /// How many of those bytes are `"` or `\`: what writing the text itself
  /// as a JSON string adds to it.
  std::size_t quoted = 0;
};
[[nodiscard]] JsonTextSize json_text_size(const Json& value);

/// A short description of a JSON value's type as the record readers show it:
/// `null`, `boolean `true``, `integer `7``, `floating point `1.5``,
/// `string "x"`, `sequence`, `map`.
[[nodiscard]] std::string describe_json_value(const Json& value);

}  // namespace vk
