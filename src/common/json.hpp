// The program's one JSON reader and writer.
//
// Values are nlohmann::json with its default std::map object type, so object
// members are always ordered byte-wise by key and every written object comes
// out sorted. The reader is our own strict parser: it produces the error texts
// clients and operators see ("expected value at line 1 column 1") and enforces
// the nesting budget (127 levels parse, 128 do not).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

using Json = nlohmann::json;

/// Where and why a JSON text was refused.
struct JsonError {
  std::string description;  ///< e.g. "trailing characters", "EOF while parsing an object"
  std::size_t line = 1;     ///< 1-based line of the offending byte
  std::size_t column = 0;   ///< 1-based byte column within that line (0 before any byte)

  /// "{description} at line {line} column {column}".
  [[nodiscard]] std::string to_string() const;
};

/// Parses exactly one JSON document; space, tab, CR and LF may surround it.
[[nodiscard]] std::expected<Json, JsonError> parse_json(std::string_view text);

/// Appends the compact form of `value` to `out`: no insignificant white space,
/// keys sorted, only `"`, `\` and characters below U+0020 escaped.
void write_json(const Json& value, std::string& out);

/// The compact form of `value` as a new string.
[[nodiscard]] std::string to_json_text(const Json& value);

/// A short description of a JSON value's type as the record readers show it:
/// `null`, `boolean `true``, `integer `7``, `floating point `1.5``,
/// `string "x"`, `sequence`, `map`.
[[nodiscard]] std::string describe_json_value(const Json& value);

}  // namespace vk
