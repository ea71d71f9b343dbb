/*
 * Walks a TOML text byte by byte with one KeyScanner and reports each table header and each key of
 * a key-value pair to the caller's callback, in document order, with line and column positions.
 * run loops over lines and hands each to header or pair. pair reads the key, and value descends
 * into inline tables and arrays, which call pair and value again with a longer table path and a
 * larger depth. Every method shares the cursor (pos_, line_, column_) and the single stopped_
 * flag: text the scan cannot follow, or a callback returning false, sets it, and every loop checks
 * it and unwinds. Values are skipped, never decoded; only key names are collected.
 */
#include "identity/toml_keys.hpp"

namespace vk {
namespace {

bool is_bare_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool ends_value(char c) noexcept { return c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r'; }

class KeyScanner {
 public:
  KeyScanner(std::string_view text, const std::function<bool(const TomlKeyEvent&)>& visit)
      : text_(text), visit_(visit) {}

  TomlKeyScanEnd run() {
    // Skipping the three-byte mark leaves column_ at 1, so the first real character is still
    // reported at column 1.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // byte order mark
    while (!stopped_) {
      skip_blanks();
      if (at_end()) break;
      const char c = current();
      if (c == '\n' || c == '\r') {
        advance();
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '[') {
        header();
      } else {
        pair(header_path_, 0);
      }
      // After a header or pair, only blanks and a comment may follow on the line, so `[a] x` stops
      // the scan. A scan that has already stopped does not look further.
      if (!stopped_) end_of_line();
    }
    return end_;
  }

 private:
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char current() const noexcept { return text_[pos_]; }
  // Past the end this returns '\0', which callers read as "no more text"; a NUL byte inside the
  // text looks the same.
  char peek(std::size_t ahead) const noexcept { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  TomlPosition position() const noexcept { return {line_, column_}; }

  // Moves past one byte; the column counts code points, so it only moves on
  // once the last byte of a character is passed.
  void advance() noexcept {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if (at_end() || (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++column_;
    }
  }

  void stop() noexcept { stopped_ = true; }

  void skip_blanks() noexcept {
    while (!at_end() && (current() == ' ' || current() == '\t')) advance();
  }

  void skip_comment() noexcept {
    while (!at_end() && current() != '\n') advance();
  }

  // Blanks, line breaks and comments, as allowed inside arrays.
  void skip_space() noexcept {
    for (;;) {
      skip_blanks();
      if (at_end()) return;
      if (current() == '\n' || current() == '\r') {
        advance();
      } else if (current() == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // Accepts "\n" or "\r\n" at the end of a line; a lone '\r' followed by anything else stops the
  // scan.
  void end_of_line() noexcept {
    skip_blanks();
    if (!at_end() && current() == '#') skip_comment();
    if (at_end()) return;
    if (current() == '\r') advance();
    if (!at_end() && current() == '\n') {
      advance();
    } else if (!at_end()) {
      stop();
    }
  }

  // Returns whether the scan goes on, so callers can return at once when the visitor has refused.
  bool emit(const TomlKeyEvent& event) {
    if (!visit_(event)) stop();
    return !stopped_;
  }

  // A quoted key or string on one line; the name keeps escapes as written.
  bool quoted(char quote, std::string* name) {
    advance();
    for (;;) {
      if (at_end() || current() == '\n') {
        stop();
        return false;
      }
      const char c = current();
      if (c == quote) {
        advance();
        return true;
      }
      // In a basic string the backslash takes the next byte with it, so `\"` does not close the
      // key; both bytes go into the name. A backslash at the line end is left unpaired, and the
      // next pass then stops at the line break.
      if (quote == '"' && c == '\\' && peek(1) != '\0' && peek(1) != '\n') {
        if (name != nullptr) name->push_back(c);
        advance();
      }
      if (name != nullptr) name->push_back(current());
      advance();
    }
  }

  // Reads dot-separated segments, with blanks allowed around the dots; `a . "b".c` gives three
  // segments. outer_depth is the length of the table path the key sits in. On success the cursor
  // rests after the last segment and its trailing blanks.
  bool key(std::vector<TomlKeySegment>& segments, std::size_t outer_depth) {
    for (;;) {
      skip_blanks();
      if (at_end()) {
        stop();
        return false;
      }
      TomlKeySegment segment{{}, position()};
      const char c = current();
      if (c == '"' || c == '\'') {
        if (!quoted(c, &segment.name)) return false;
      } else {
        while (!at_end() && is_bare_key_char(current())) {
          segment.name.push_back(current());
          advance();
        }
        // A bare segment must have at least one character, so a line starting with '=' stops the
        // scan.
        if (segment.name.empty()) {
          stop();
          return false;
        }
      }
      segments.push_back(std::move(segment));
      // Example: a two-segment key in a table whose path has 255 names gives 257 > 256, so the
      // scan ends, recording the second segment's position. This is the only place end_ is set;
      // every other end leaves too_deep false.
      if (outer_depth + segments.size() > kMaxTomlKeyDepth) {
        end_ = {true, segments.back().position};
        stop();
        return false;
      }
      skip_blanks();
      if (at_end() || current() != '.') return true;
      advance();
    }
  }

  void header() {
    // A header uses no_table_ as its table because its key is counted from depth 0; it replaces
    // the table path instead of extending it.
    TomlKeyEvent event{true, position(), &no_table_, {}};
    advance();
    const bool array = !at_end() && current() == '[';
    if (array) advance();
    if (!key(event.segments, 0)) return;
    // `[[a]]` needs two ']' in a row. Blanks before the first are taken by key, but `[[a] ]`
    // stops.
    for (int closing = array ? 2 : 1; closing > 0; --closing) {
      if (at_end() || current() != ']') return stop();
      advance();
    }
    // header_path_ changes only after the visitor accepts the header. Top-level pairs then point
    // their event's table at header_path_ itself, whose contents change at the next header.
    if (!emit(event)) return;
    header_path_.clear();
    for (const TomlKeySegment& segment : event.segments) header_path_.push_back(segment.name);
  }

  // table is the path the pair is written in, and depth counts the inline tables and arrays
  // entered so far. The key's depth is checked against the length of table, not against depth.
  void pair(const std::vector<std::string>& table, std::size_t depth) {
    TomlKeyEvent event{false, position(), &table, {}};
    if (!key(event.segments, table.size())) return;
    if (at_end() || current() != '=') return stop();
    advance();
    // The key is reported before its value is read, so the visitor sees it even when the value
    // later stops the scan.
    if (!emit(event)) return;
    skip_blanks();
    value(table, event.segments, depth);
  }

  void value(const std::vector<std::string>& table, const std::vector<TomlKeySegment>& segments, std::size_t depth) {
    if (at_end()) return stop();
    const char c = current();
    if (c == '"' || c == '\'') return string_value(c);
    if (c == '{' || c == '[') {
      // Deeper values are the reader's to refuse; the scan ends here.
      if (depth >= kMaxTomlKeyDepth) return stop();
      // The value's path extends the table with the key's segments: under [t], `a.b = { c = 1 }`
      // reports c in table t.a.b. Arrays pass no_segments_, so `x = [{ y = 1 }]` reports y in
      // table x.
      std::vector<std::string> path = table;
      for (const TomlKeySegment& segment : segments) path.push_back(segment.name);
      return c == '{' ? inline_table(path, depth + 1) : array(path, depth + 1);
    }
    // A bare value (number, date, boolean) runs to a comma, bracket, brace, '#' or line end; an
    // empty run, as in `a = ,`, stops the scan.
    const std::size_t start = pos_;
    while (!at_end() && !ends_value(current())) advance();
    if (pos_ == start) stop();
  }

  void string_value(char quote) {
    // Three quotes in a row, counted from the current one, open a multi-line string that may span
    // lines; anything else is a one-line string.
    if (peek(1) != quote || peek(2) != quote) {
      quoted(quote, nullptr);
      return;
    }
    for (int i = 0; i < 3; ++i) advance();
    while (!at_end()) {
      // In a basic multi-line string a backslash skips the next byte, so `\"""` does not close it.
      if (quote == '"' && current() == '\\') {
        advance();
        if (!at_end()) advance();
        continue;
      }
      if (current() == quote && peek(1) == quote && peek(2) == quote) {
        for (int i = 0; i < 3; ++i) advance();
        // Up to two more quotes belong to the content.
        for (int i = 0; i < 2 && !at_end() && current() == quote; ++i) advance();
        return;
      }
      advance();
    }
    // Reaching the end of the text inside a multi-line string stops the scan.
    stop();
  }

  // Entries are separated by commas, and skip_space lets line breaks and comments sit between
  // them. `{}` is accepted, and so is a trailing comma, since after a comma the loop checks for
  // '}' again.
  void inline_table(const std::vector<std::string>& path, std::size_t depth) {
    advance();
    for (;;) {
      skip_space();
      if (at_end()) return stop();
      if (current() == '}') return advance();
      pair(path, depth);
      if (stopped_) return;
      skip_space();
      if (at_end()) return stop();
      if (current() == ',') {
        advance();
      } else if (current() == '}') {
        return advance();
      } else {
        return stop();
      }
    }
  }

  // Elements follow the same comma rules as inline tables, so `[]` and `[1, 2,]` are both
  // accepted.
  void array(const std::vector<std::string>& path, std::size_t depth) {
    advance();
    for (;;) {
      skip_space();
      if (at_end()) return stop();
      if (current() == ']') return advance();
      value(path, no_segments_, depth);
      if (stopped_) return;
      skip_space();
      if (at_end()) return stop();
      if (current() == ',') {
        advance();
      } else if (current() == ']') {
        return advance();
      } else {
        return stop();
      }
    }
  }

  std::string_view text_;
  // Held by reference: the function must outlive the scanner, which scan_toml_keys guarantees by
  // using it only during the call.
  const std::function<bool(const TomlKeyEvent&)>& visit_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  bool stopped_ = false;
  TomlKeyScanEnd end_;
  std::vector<std::string> header_path_;
  // no_table_ and no_segments_ stay empty for the scanner's life, so the addresses handed out in
  // events keep referring to empty vectors.
  const std::vector<std::string> no_table_;
  const std::vector<TomlKeySegment> no_segments_;
};

}  // namespace

// Each call builds a fresh scanner, so no position or table path carries over from one scan to the
// next.
TomlKeyScanEnd scan_toml_keys(std::string_view text, const std::function<bool(const TomlKeyEvent&)>& visit) {
  return KeyScanner(text, visit).run();
}

}  // namespace vk
