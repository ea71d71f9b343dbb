// The JSON reader and writer: whatever the reader accepts must write out and
// read back to an equal value, writing must be stable, and the reader must
// agree with nlohmann's own parser except where ours is deliberately stricter
// (the nesting budget and numbers too large for a double). nlohmann stops at
// a NUL byte as if the input ended there; no JSON text holds one unescaped,
// so ours must refuse any input with a NUL and the comparison skips those.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"

using vk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vk::parse_json(text);
  if (text.find('\0') != std::string_view::npos) {
    require(!parsed, "accepted a NUL byte");
    return 0;
  }
  const vk::Json reference = vk::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);

  if (!parsed) {
    const vk::JsonError& error = parsed.error();
    require(!error.description.empty(), "error without a description");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    require(error.line >= 1 && error.line <= lines, "error line outside the text");
    require(error.column <= size, "error column outside the text");
    const bool stricter = error.description == "recursion limit exceeded" || error.description == "number out of range";
    require(stricter || reference.is_discarded(), "refused a document nlohmann accepts");
    return 0;
  }

  require(!reference.is_discarded(), "accepted a document nlohmann refuses");
  require(*parsed == reference, "read a different value than nlohmann");

  const std::string written = vk::to_json_text(*parsed);
  const auto again = vk::parse_json(written);
  require(again.has_value(), "written JSON does not read back");
  require(*again == *parsed, "write and read back changed the value");
  require(vk::to_json_text(*again) == written, "writing the read-back value gave other bytes");
  return 0;
}
