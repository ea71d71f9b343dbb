// The program's one JSON reader: our own strict parser. It produces the error
// texts clients and operators see ("expected value at line 1 column 1") and
// enforces the nesting budget (127 levels parse, 128 do not).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "common/json_value.hpp"

namespace vk {

/// How parse_json reads objects.
struct JsonReadOptions {
  /// Refuse an object that names a member twice (`duplicate member "x"`, at
  /// the second name) instead of keeping the last value, for files that tools
  /// write and nothing legitimate repeats a member in.
  bool reject_duplicate_members = false;
};

/// Parses exactly one JSON document; space, tab, CR and LF may surround it.
/// Running out of memory throws std::bad_alloc with nothing of the value left
/// held: what was built is released without allocating.
[[nodiscard]] std::expected<Json, JsonError> parse_json(std::string_view text, JsonReadOptions options = {});

/// Receives the elements of the array at a member path, one at a time.
class JsonElementSink {
 public:
  virtual ~JsonElementSink() = default;
  /// An array starts at the path; it replaces any array handed before it
  /// (a later duplicate member wins, as in parse_json's objects).
  virtual void array_begins() = 0;
  /// The next element of that array, in order.
  virtual void element(Json&& value) = 0;
};

/// Reads one JSON document from `input` with exactly parse_json's checks,
/// depth budget and errors, keeping only a small window of the text and
/// building nothing but the elements of the array found by following the
/// object members named by `path` from the root; each element goes to `sink`
/// as soon as it is complete. True when the document's value at `path` is
/// an array (the one last begun), false when it is missing or not an array.
[[nodiscard]] std::expected<bool, JsonError> read_json_array_elements(JsonInput& input,
                                                                      std::span<const std::string_view> path,
                                                                      JsonElementSink& sink);

}  // namespace vk
