// The JSON reader and writer: whatever the reader accepts must write out and
// read back to an equal value, writing must be stable, and the reader must
// agree with nlohmann's own parser except where ours is deliberately stricter
// (the nesting budget and numbers too large for a double). nlohmann stops at
// a NUL byte as if the input ended there; no JSON text holds one unescaped,
// so ours must refuse any input with a NUL and the comparison skips those.
// The same text read in small pieces, handing over the elements of the array
// at results.bindings, must give parse_json's verdict, error and elements.
// The writer must agree byte for byte with nlohmann's own dump on everything
// but floating-point numbers (the input taken as one string, too, invalid
// UTF-8 and all), and any 64-bit pattern that is a finite double must write
// as text that reads back to exactly that double.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "support/piecewise_input.hpp"

using vk::fuzz::require;

namespace {

constexpr std::array<std::string_view, 2> kPath = {"results", "bindings"};

// Keeps the elements of the last array begun at the path.
class Collect final : public vk::JsonElementSink {
 public:
  void array_begins() override { elements = vk::Json::array(); }
  void element(vk::Json&& value) override { elements.push_back(std::move(value)); }
  vk::Json elements = vk::Json::array();
};

// The array parse_json's value holds at the path, if any.
const vk::Json* array_at_path(const vk::Json& document) {
  const vk::Json* at = &document;
  for (std::string_view key : kPath) {
    if (!at->is_object()) return nullptr;
    const auto& members = at->get_ref<const vk::Json::object_t&>();
    const auto it = members.find(std::string(key));
    if (it == members.end()) return nullptr;
    at = &it->second;
  }
  return at->is_array() ? at : nullptr;
}

// Reads `text` in pieces and checks it against parse_json's outcome.
void compare_streamed(std::string_view text, const std::expected<vk::Json, vk::JsonError>& parsed) {
  const std::size_t piece = text.empty() ? 1 : static_cast<unsigned char>(text.front()) % 7 + 1;
  vk::test_support::PiecewiseInput input(text, piece);
  Collect sink;
  const auto streamed = vk::read_json_array_elements(input, kPath, sink);
  require(streamed.has_value() == parsed.has_value(), "streamed reading disagrees on validity");
  if (!parsed) {
    const auto& a = parsed.error();
    const auto& b = streamed.error();
    require(a.description == b.description && a.line == b.line && a.column == b.column,
            "streamed reading reports another error");
    return;
  }
  const vk::Json* expected = array_at_path(*parsed);
  require(*streamed == (expected != nullptr), "streamed reading disagrees on the array at the path");
  if (expected != nullptr) require(sink.elements == *expected, "streamed reading handed other elements");
}

bool holds_floating_point(const vk::Json& value) {
  if (value.is_number_float()) return true;
  if (value.is_array() || value.is_object()) {
    return std::ranges::any_of(value, [](const vk::Json& inner) { return holds_floating_point(inner); });
  }
  return false;
}

std::string library_dump(const vk::Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, vk::Json::error_handler_t::replace);
}

void check_number_text(std::string_view text) {
  if (text.size() < sizeof(std::uint64_t)) return;
  std::uint64_t bits = 0;
  std::memcpy(&bits, text.data(), sizeof bits);
  const double value = std::bit_cast<double>(bits);
  if (!std::isfinite(value)) return;
  const auto read = vk::parse_json(vk::number_text(value));
  require(read.has_value() && read->is_number_float(), "number text does not read as a floating-point number");
  require(std::bit_cast<std::uint64_t>(read->get<double>()) == bits, "number text reads back to another double");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vk::Json as_string{std::string(text)};
  require(vk::to_json_text(as_string) == library_dump(as_string), "a string writes unlike nlohmann's dump");
  check_number_text(text);

  const auto parsed = vk::parse_json(text);
  if (text.find('\0') != std::string_view::npos) {
    require(!parsed, "accepted a NUL byte");
    return 0;
  }
  compare_streamed(text, parsed);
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
  require(holds_floating_point(*parsed) || written == library_dump(*parsed), "written unlike nlohmann's dump");
  const auto again = vk::parse_json(written);
  require(again.has_value(), "written JSON does not read back");
  require(*again == *parsed, "write and read back changed the value");
  require(vk::to_json_text(*again) == written, "writing the read-back value gave other bytes");
  return 0;
}
