#include "common/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace vk {
namespace {

// Arrays and objects may nest 127 levels; entering the 128th is refused.
constexpr int kDepthBudget = 128;

// How much a pulled text is read at a time.
constexpr std::size_t kInputChunk = 64 * 1024;

// The path level of a value that is not on the followed member path.
constexpr std::size_t kOffPath = std::numeric_limits<std::size_t>::max();

// The reader works on a window of the text: all of it for parse_json, or a
// buffer refilled from a JsonInput. Positions are indexes into the window;
// `base_` is the window's offset in the whole text.
class Reader {
 public:
  Reader(std::string_view text, JsonReadOptions options) : text_(text), options_(options) {}
  Reader(JsonInput& input, std::span<const std::string_view> path, JsonElementSink& sink)
      : input_(&input), path_(path), sink_(&sink) {}

  std::expected<Json, JsonError> document() {
    Json value;
    // Whatever is left here on the way out, by a refusal or by running out of
    // memory, is let go without allocating. Every value being built hangs
    // below this one, so nothing half-built is held anywhere else.
    const JsonReleaseGuard release(value);
    if (!value_into(&value, kOffPath)) return std::unexpected(error_);
    if (!end_of_document()) return std::unexpected(error_);
    return value;
  }

  std::expected<bool, JsonError> array_elements() {
    if (!value_into(nullptr, 0)) return std::unexpected(error_);
    if (!end_of_document()) return std::unexpected(error_);
    return found_;
  }

 private:
  std::string_view text_;
  JsonReadOptions options_;
  std::size_t pos_ = 0;
  int budget_ = kDepthBudget;
  JsonError error_;

  // Pulled text only.
  JsonInput* input_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t base_ = 0;
  std::size_t mark_ = kOffPath;  // the window keeps bytes from here on (a number being read)
  bool exhausted_ = false;

  // Line counting, done up to `counted_` (an offset in the whole text).
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  // The followed member path and where its array's elements go.
  std::span<const std::string_view> path_;
  JsonElementSink* sink_ = nullptr;
  bool found_ = false;

  // Whether `n` bytes are available from pos_ on, refilling if needed.
  bool ensure(std::size_t n) { return text_.size() - pos_ >= n || refill(n); }
  bool at_end() { return !ensure(1); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  bool refill(std::size_t n) {
    if (input_ == nullptr || exhausted_) return false;
    // Drop what was read, keeping the marked bytes.
    const std::size_t keep = mark_ < pos_ ? mark_ : pos_;
    count_lines_to(base_ + keep);
    const std::size_t kept = text_.size() - keep;
    if (kept > 0 && keep > 0) std::memmove(buffer_.get(), buffer_.get() + keep, kept);
    base_ += keep;
    pos_ -= keep;
    if (mark_ != kOffPath) mark_ -= keep;
    std::size_t filled = kept;
    while (filled - pos_ < n) {
      if (capacity_ - filled < kInputChunk / 2) {
        const std::size_t grown = capacity_ == 0 ? kInputChunk : capacity_ * 2;
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        if (filled > 0) std::memcpy(larger.get(), buffer_.get(), filled);
        buffer_ = std::move(larger);
        capacity_ = grown;
      }
      const std::size_t got = input_->read(buffer_.get() + filled, capacity_ - filled);
      if (got == 0) {
        exhausted_ = true;
        break;
      }
      filled += got;
    }
    text_ = std::string_view(buffer_.get(), filled);
    return filled - pos_ >= n;
  }

  // Counts the lines of the text before offset `until` (at least counted_,
  // and within the window).
  void count_lines_to(std::size_t until) {
    for (std::size_t at = counted_; at < until; ++at) {
      if (text_[at - base_] == '\n') {
        ++line_;
        line_start_ = at + 1;
      }
    }
    if (until > counted_) counted_ = until;
  }

  bool end_of_document() {
    skip_space();
    if (!at_end()) return fail("trailing characters", pos_);
    return true;
  }

  void skip_space() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Records the error at window index `at`; the end of the text reports the
  // column of the last byte read, as end-of-input errors do.
  bool fail(const char* description, std::size_t at) { return fail_with(description, at); }

  bool fail_with(std::string description, std::size_t at) {
    const bool at_text_end = at >= text_.size();
    count_lines_to(base_ + (at_text_end ? text_.size() : at));
    error_.description = std::move(description);
    error_.line = line_;
    error_.column = at_text_end ? base_ + text_.size() - line_start_ : base_ + at - line_start_ + 1;
    return false;
  }

  // Reads one value into `out`, or only checks it when `out` is null. `level`
  // is how many members of the followed path lead to this value (kOffPath
  // when it is off the path).
  bool value_into(Json* out, std::size_t level) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (peek()) {
      case 'n': return literal("null", out, nullptr);
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case '"': {
        ++pos_;
        if (out == nullptr) return string_body(nullptr);
        std::string s;
        if (!string_body(&s)) return false;
        *out = Json(std::move(s));
        return true;
      }
      case '[': return array(out, level);
      case '{': return object(out, level);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("expected value", pos_);
    }
  }

  bool literal(std::string_view word, Json* out, Json value) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (text_[pos_] != expected) return fail("expected ident", pos_);
      ++pos_;
    }
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  bool enter(std::size_t at) {
    if (--budget_ == 0) return fail("recursion limit exceeded", at);
    return true;
  }

  // The array at the end of the followed path is handed to the sink element
  // by element instead of being built.
  bool array(Json* out, std::size_t level) {
    const bool handed = sink_ != nullptr && level == path_.size();
    if (!enter(pos_)) return false;
    ++pos_;
    if (out != nullptr) *out = Json::array();
    if (handed) sink_->array_begins();
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (peek() != ']') {
      while (true) {
        if (handed) {
          Json element;
          const JsonReleaseGuard release(element);
          if (!value_into(&element, kOffPath)) return false;
          sink_->element(std::move(element));
        } else if (out != nullptr) {
          // Built in place, so that a half-built element is part of the value.
          auto& elements = out->get_ref<Json::array_t&>();
          elements.emplace_back();
          if (!value_into(&elements.back(), kOffPath)) return false;
        } else if (!value_into(nullptr, kOffPath)) {
          return false;
        }
        skip_space();
        if (at_end()) return fail("EOF while parsing a list", pos_);
        if (peek() == ',') {
          ++pos_;
          skip_space();
          if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
          continue;
        }
        if (peek() == ']') break;
        return fail("expected `,` or `]`", pos_);
      }
    }
    ++pos_;
    ++budget_;
    if (handed) found_ = true;
    return true;
  }

  bool object(Json* out, std::size_t level) {
    if (!enter(pos_)) return false;
    ++pos_;
    Json::object_t* members = nullptr;
    if (out != nullptr) {
      *out = Json::object();
      members = &out->get_ref<Json::object_t&>();
    }
    const bool on_path = level < path_.size();
    std::string key;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (peek() != '}') {
      while (true) {
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != '"') return fail("key must be a string", pos_);
        const std::size_t key_at = pos_;
        ++pos_;
        key.clear();
        if (!string_body(members != nullptr || on_path ? &key : nullptr)) return false;
        // A member on the path replaces whatever an earlier one of the same
        // name led to.
        std::size_t member_level = kOffPath;
        if (on_path && key == path_[level]) {
          member_level = level + 1;
          found_ = false;
        }
        skip_space();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != ':') return fail("expected `:`", pos_);
        ++pos_;
        if (members != nullptr) {
          if (options_.reject_duplicate_members && members->contains(key)) {
            return fail_with("duplicate member " + to_json_text(Json(key)), key_at);
          }
          auto [slot, added] = members->try_emplace(std::move(key));
          // The last value wins; the earlier one goes without allocating.
          if (!added) release_json(slot->second);
          if (!value_into(&slot->second, member_level)) return false;
        } else if (!value_into(nullptr, member_level)) {
          return false;
        }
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

  // Reads the rest of a string whose opening quote was consumed, into `out`
  // unless it is null.
  bool string_body(std::string* out) {
    std::string ignored;
    std::string& text = out != nullptr ? *out : ignored;
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out != nullptr) text.append(text_.substr(start, pos_ - start));
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const unsigned char c = peek();
      if (c != '"' && c != '\\' && c >= 0x20 && c < 0x80) continue;  // the window ended mid-run
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        ensure(4);
        const Utf8Unit unit = next_utf8_unit(text_, pos_);
        if (!unit.well_formed) return fail("invalid unicode code point", pos_);
        if (out != nullptr) text.append(text_.substr(pos_, unit.length));
        pos_ += unit.length;
        continue;
      }
      ++pos_;  // the backslash
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const char e = text_[pos_++];
      switch (e) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point", pos_ - 1);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end()) return fail("EOF while parsing a string", pos_);
            ensure(2);
            if (text_[pos_] != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape", pos_);
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(text, unit);
          break;
        }
        default: return fail("invalid escape", pos_ - 1);
      }
    }
  }

  bool digits() {
    bool any = false;
    for (; !at_end() && peek() >= '0' && peek() <= '9'; any = true) ++pos_;
    return any;
  }

  // The number's bytes stay in the window while it is read (mark_).
  bool number(Json* out) {
    mark_ = pos_;
    const bool read = marked_number(out);
    mark_ = kOffPath;
    return read;
  }

  bool marked_number(Json* out) {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", pos_);
    } else if (!digits()) {
      return fail("invalid number", pos_);
    }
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
    const char* first = text_.data() + mark_;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          if (out != nullptr) *out = Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          if (out != nullptr) *out = Json(v);
          return true;
        }
      }
    }
    double d = 0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is out of range.
      bool nonzero_mantissa = false;
      for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p)
        if (*p >= '1' && *p <= '9') nonzero_mantissa = true;
      std::string_view exponent(first, static_cast<std::size_t>(last - first));
      const auto e = exponent.find_first_of("eE");
      const bool negative_exponent = e != std::string_view::npos && e + 1 < exponent.size() && exponent[e + 1] == '-';
      if (nonzero_mantissa && !negative_exponent) return fail("number out of range", mark_);
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{}) {
      return fail("invalid number", mark_);
    }
    if (out != nullptr) *out = Json(d);
    return true;
  }
};

}  // namespace

std::string JsonError::to_string() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Json, JsonError> parse_json(std::string_view text, JsonReadOptions options) {
  return Reader(text, options).document();
}

std::expected<bool, JsonError> read_json_array_elements(JsonInput& input, std::span<const std::string_view> path,
                                                        JsonElementSink& sink) {
  return Reader(input, path, sink).array_elements();
}

}  // namespace vk
