// The text the JSON reader works through: all of it at once for parse_json,
// or a window of it refilled from a JsonInput as the reader goes. It keeps
// the position, reads bytes and UTF-8 sequences, counts lines for the place
// of an error, and records the error the reader refuses the text with.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace vk {

class JsonTextWindow {
 public:
  /// The whole text at once.
  explicit JsonTextWindow(std::string_view text) : text_(text) {}
  /// A text pulled from `input` piece by piece.
  explicit JsonTextWindow(JsonInput& input) : input_(&input) {}

  /// Whether `n` bytes are available from the position on, refilling if needed.
  bool ensure(std::size_t n) { return text_.size() - pos_ >= n || refill(n); }
  /// Whether the text has ended at the position.
  bool at_end() { return !ensure(1); }
  /// The byte at the position, which must be available.
  [[nodiscard]] unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  /// The byte `ahead` bytes past the position, or nothing (-1) when the
  /// window ends before it.
  [[nodiscard]] int peek_ahead(std::size_t ahead) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : -1;
  }
  /// The position, as an index into the window: valid until the next refill.
  [[nodiscard]] std::size_t pos() const { return pos_; }
  /// Moves the position on by `n` bytes, which must be available.
  void advance(std::size_t n = 1) { pos_ += n; }

  /// Takes the bytes from the position on for which `keep` holds, as far as
  /// the window goes without a refill.
  template <class Keep>
  std::string_view take_while(Keep keep) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && keep(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  /// The UTF-8 unit at the position (see next_utf8_unit), with as much of
  /// the text in the window as a sequence can take; the position stays.
  Utf8Unit utf8_unit() {
    ensure(4);
    return next_utf8_unit(text_, pos_);
  }
  /// The `length` bytes at the position, which must be available.
  [[nodiscard]] std::string_view ahead(std::size_t length) const { return text_.substr(pos_, length); }

  /// Skips space, tab, CR and LF.
  void skip_space();

  /// Keeps the bytes from the position on in the window, whatever is read
  /// next, until unmark (a number being read).
  void mark() { mark_ = pos_; }
  void unmark() { mark_ = kUnmarked; }
  /// Where the mark is, as an index into the window.
  [[nodiscard]] std::size_t marked_at() const { return mark_; }
  /// The bytes from the mark to the position.
  [[nodiscard]] std::string_view marked() const { return text_.substr(mark_, pos_ - mark_); }

  /// Records the error at window index `at` and returns false; the end of the
  /// text reports the column of the last byte read, as end-of-input errors do.
  bool fail(const char* description, std::size_t at) { return fail_with(description, at); }
  bool fail_with(std::string description, std::size_t at);
  /// The error last recorded.
  [[nodiscard]] const JsonError& error() const { return error_; }

 private:
  static constexpr std::size_t kUnmarked = std::numeric_limits<std::size_t>::max();

  bool refill(std::size_t n);
  // Counts the lines of the text before offset `until` (at least counted_,
  // and within the window).
  void count_lines_to(std::size_t until);

  // Positions are indexes into the window; `base_` is the window's offset in
  // the whole text.
  std::string_view text_;
  std::size_t pos_ = 0;
  JsonError error_;

  // Pulled text only.
  JsonInput* input_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t base_ = 0;
  std::size_t mark_ = kUnmarked;  // the window keeps bytes from here on
  bool exhausted_ = false;

  // Line counting, done up to `counted_` (an offset in the whole text).
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace vk
