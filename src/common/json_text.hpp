// A JSON text as the reader takes it in, and where and why it was refused:
// shared by the reader's grammar (json_reader.hpp) and the window of text it
// works through (json_text_window.hpp).
#pragma once

#include <cstddef>
#include <string>

namespace vk {

/// Where and why a JSON text was refused.
struct JsonError {
  std::string description;  ///< e.g. "trailing characters", "EOF while parsing an object"
  std::size_t line = 1;     ///< 1-based line of the offending byte
  std::size_t column = 0;   ///< 1-based byte column within that line (0 before any byte)

  /// "{description} at line {line} column {column}".
  [[nodiscard]] std::string to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

/// JSON text that arrives piece by piece.
class JsonInput {
 public:
  virtual ~JsonInput() = default;
  /// Copies up to `capacity` next bytes of the text into `buffer` and returns
  /// how many; 0 only once the text has ended (or can no longer be read).
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

}  // namespace vk
