/*
 * Parses JSON text into `Json` values with a hand-written recursive-descent reader, and writes
 * values back as compact text. `parse_json` builds one `Reader` per text, and `document` reads a
 * single value and then allows only whitespace after it. Each grammar routine returns false on the
 * first error, after `fail` has stored a description with a 1-based line and column in `error_`.
 * Callers pass that false straight up, so the first error found is the one reported. Nesting is
 * bounded by a depth budget that containers take on entry and give back on exit.
 */
#include "common/json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vk {
namespace {

// Arrays and objects may nest 127 levels; entering the 128th is refused.
constexpr int kDepthBudget = 128;

// Holds the text, a byte cursor `pos_` that only moves forward, the remaining depth and the last
// error; one instance reads one document.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Json, JsonError> document() {
    Json value;
    if (!value_into(value)) return std::unexpected(error_);
    skip_space();
    // A second value or stray byte after the first fails here: `1 2` reports trailing characters
    // at column 3.
    if (pos_ != text_.size()) {
      fail("trailing characters", pos_);
      return std::unexpected(error_);
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kDepthBudget;
  JsonError error_;

  bool at_end() const { return pos_ >= text_.size(); }
  // Valid only when not `at_end()`; every caller checks that first.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Only the four JSON whitespace bytes are skipped, so a form feed ends up as "expected
      // value" or "trailing characters".
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Records the error at byte offset `at`; an offset at the end of the text
  // reports the column of the last byte read, as end-of-input errors do.
  bool fail(const char* description, std::size_t at) {
    // The line is one plus the newlines that come before the error offset.
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t limit = at < text_.size() ? at : text_.size();
    for (std::size_t i = 0; i < limit; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_.description = description;
    error_.line = line;
    error_.column = at < text_.size() ? at - line_start + 1 : text_.size() - line_start;
    return false;
  }

  bool value_into(Json& out) {
    skip_space();
    // Leading whitespace is skipped here, so callers need not skip it before asking for a value.
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (peek()) {
      // The first byte picks the grammar. `literal` then matches letter by letter: "nul" at the
      // end is an EOF error, and "nuLl" is "expected ident" at the `L`.
      case 'n': return literal("null", out, Json(nullptr));
      case 't': return literal("true", out, Json(true));
      case 'f': return literal("false", out, Json(false));
      case '"': {
        ++pos_;
        std::string s;
        if (!string_body(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        // Any other byte, `+` and `.` among them, cannot start a value.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("expected value", pos_);
    }
  }

  bool literal(std::string_view word, Json& out, Json value) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (text_[pos_] != expected) return fail("expected ident", pos_);
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  bool enter(std::size_t at) {
    // The error is reported at the opening bracket of the container that runs out of budget, not
    // inside it.
    if (--budget_ == 0) return fail("recursion limit exceeded", at);
    return true;
  }

  bool array(Json& out) {
    const std::size_t open = pos_;
    // Depth is checked before the `[` is consumed, so a refusal points at the bracket.
    if (!enter(open)) return false;
    ++pos_;
    out = Json::array();
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    // "[]" skips the element loop and closes straight away.
    if (peek() != ']') {
      while (true) {
        Json element;
        if (!value_into(element)) return false;
        out.get_ref<Json::array_t&>().push_back(std::move(element));
        skip_space();
        if (at_end()) return fail("EOF while parsing a list", pos_);
        if (peek() == ',') {
          ++pos_;
          skip_space();
          // "[1,]" fails here at the `]`. A comma at the very end instead goes on to `value_into`,
          // which reports "EOF while parsing a value".
          if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
          continue;
        }
        if (peek() == ']') break;
        return fail("expected `,` or `]`", pos_);
      }
    }
    ++pos_;
    // The budget is given back only on success; failure paths skip this step, and nothing is read
    // after a failure.
    ++budget_;
    return true;
  }

  bool object(Json& out) {
    if (!enter(pos_)) return false;
    ++pos_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (peek() != '}') {
      while (true) {
        // After a comma, this is the first check on the next key.
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != '"') return fail("key must be a string", pos_);
        ++pos_;
        std::string key;
        if (!string_body(key)) return false;
        skip_space();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != ':') return fail("expected `:`", pos_);
        ++pos_;
        Json member;
        if (!value_into(member)) return false;
        // A repeated key keeps its last value: {"a":1,"a":2} yields a = 2.
        members.insert_or_assign(std::move(key), std::move(member));
        skip_space();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() == ',') {
          ++pos_;
          skip_space();
          if (!at_end() && peek() == '}') return fail("trailing comma", pos_);
          continue;
        }
        if (peek() == '}') break;
        return fail("expected `,` or `}`", pos_);
      }
    }
    ++pos_;
    ++budget_;
    return true;
  }

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const int h = hex_value(peek());
      if (h < 0) return fail("invalid escape", pos_);
      unit = unit * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Encodes in one to four bytes, for example U+00E9 as C3 A9. Callers pass at most 0x10FFFF:
  // `hex4` gives at most 0xFFFF, and surrogate pairs combine to at most 0x10FFFF.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence starting at pos_, or 0.
  std::size_t utf8_sequence() const {
    // `n` is at least 1, because this is called only at a byte of 0x80 or more inside the text.
    const std::size_t n = text_.size() - pos_;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char c = b(0);
    // Leads C0, C1, F5 and above, and the continuation bytes 80–BF, return 0. E0 needs a second
    // byte of A0 or more and F0 one of 90 or more, which refuses overlong forms. ED caps the
    // second byte at 9F, refusing surrogates, and F4 caps it at 8F, refusing anything above
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (n < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (n < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  // Reads the rest of a string whose opening quote was consumed.
  bool string_body(std::string& out) {
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = peek();
        // Copies runs of plain ASCII in one append, stopping at a quote, a backslash, a control
        // byte or any byte of 0x80 or more.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(start, pos_ - start));
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw tab or newline inside a string is refused; only an escape may carry one. DEL (0x7F)
      // passes as plain text.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence();
        if (len == 0) return fail("invalid unicode code point", pos_);
        // A well-formed multibyte sequence is copied unchanged.
        out.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      ++pos_;  // the backslash
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          // A low surrogate with no high one before it is reported at its last hex digit.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point", pos_ - 1);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end()) return fail("EOF while parsing a string", pos_);
            if (text_[pos_] != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape", pos_);
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          // An unknown escape letter, such as `\x`, is reported at the letter.
          return fail("invalid escape", pos_ - 1);
      }
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    // True only when at least one digit was consumed.
    return pos_ > start;
  }

  bool number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    // A leading zero cannot be followed by a digit: "01" fails at the `1`, and a lone "-" fails
    // with EOF.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", pos_);
    } else if (!digits()) {
      return fail("invalid number", pos_);
    }
    // A number counts as integral only when it has neither a fraction nor an exponent.
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (!digits()) return fail("invalid number", pos_);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (!digits()) return fail("invalid number", pos_);
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integer text is read exactly into 64 bits: negative values as int64, others as uint64. A
    // value out of range falls through to double, so 18446744073709551616 becomes a floating
    // value. "-0" stays the integer 0.
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = Json(v);
          return true;
        }
      }
    }
    double d = 0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is out of range.
      bool nonzero_mantissa = false;
      // Any digit from 1 to 9 before the exponent makes the mantissa nonzero. "1e400" is refused
      // at the number's first byte, while "-1e-400" reads as -0.0.
      for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p)
        if (*p >= '1' && *p <= '9') nonzero_mantissa = true;
      std::string_view exponent(first, static_cast<std::size_t>(last - first));
      const auto e = exponent.find_first_of("eE");
      const bool negative_exponent = e != std::string_view::npos && e + 1 < exponent.size() && exponent[e + 1] == '-';
      if (nonzero_mantissa && !negative_exponent) return fail("number out of range", start);
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{}) {
      // Any other conversion failure is reported at the number's first byte.
      return fail("invalid number", start);
    }
    out = Json(d);
    return true;
  }
};

}  // namespace

std::string JsonError::to_string() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Each call uses a fresh reader, so no position, depth or error carries over between calls.
std::expected<Json, JsonError> parse_json(std::string_view text) { return Reader(text).document(); }

// Appends to `out` without clearing it. Output is compact, with no indentation, and non-ASCII text
// is written raw. Invalid UTF-8 inside strings is replaced with U+FFFD rather than raising an
// error.
void write_json(const Json& value, std::string& out) {
  nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

// Names a value's kind for messages. Scalars include their JSON text, as in "integer `5`" or
// "string \"a\"", where the quotes come from serialising. Arrays and objects are only "sequence"
// and "map".
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + to_json_text(value) + "`";
    case Json::value_t::number_float: return "floating point `" + to_json_text(value) + "`";
    case Json::value_t::string: return "string " + to_json_text(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

}  // namespace vk
