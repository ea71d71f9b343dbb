#include "common/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "common/json_text_window.hpp"
#include "common/json_writer.hpp"

namespace vk {
namespace {

// Arrays and objects may nest 127 levels; entering the 128th is refused.
constexpr int kDepthBudget = 128;

// The path level of a value that is not on the followed member path.
constexpr std::size_t kOffPath = std::numeric_limits<std::size_t>::max();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte a string holds as it is: not its end, an escape, a control
// character or the start of a UTF-8 sequence.
bool is_plain_string_byte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// The value of the decimal text `number` (which JSON's grammar has already
// accepted) that from_chars found out of range: an underflow reads as zero;
// only an overflow is out of range (nothing).
std::optional<double> underflow_as_zero(std::string_view number, bool negative) {
  bool nonzero_mantissa = false;
  for (const char c : number.substr(0, number.find_first_of("eE"))) {
    if (c >= '1' && c <= '9') nonzero_mantissa = true;
  }
  const auto e = number.find_first_of("eE");
  const bool negative_exponent = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
  if (nonzero_mantissa && !negative_exponent) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// The grammar: values, arrays, objects, strings and numbers, read from a
// window of the text.
class Reader {
 public:
  Reader(std::string_view text, JsonReadOptions options) : in_(text), options_(options) {}
  Reader(JsonInput& input, std::span<const std::string_view> path, JsonElementSink& sink)
      : in_(input), path_(path), sink_(&sink) {}

  std::expected<Json, JsonError> document() {
    Json value;
    // Whatever is left here on the way out, by a refusal or by running out of
    // memory, is let go without allocating. Every value being built hangs
    // below this one, so nothing half-built is held anywhere else.
    const JsonReleaseGuard release(value);
    if (!value_into(&value, kOffPath)) return std::unexpected(in_.error());
    if (!end_of_document()) return std::unexpected(in_.error());
    return value;
  }

  std::expected<bool, JsonError> array_elements() {
    if (!value_into(nullptr, 0)) return std::unexpected(in_.error());
    if (!end_of_document()) return std::unexpected(in_.error());
    return found_;
  }

 private:
  JsonTextWindow in_;
  JsonReadOptions options_;
  int budget_ = kDepthBudget;

  // The followed member path and where its array's elements go.
  std::span<const std::string_view> path_;
  JsonElementSink* sink_ = nullptr;
  bool found_ = false;

  bool fail(const char* description) { return in_.fail(description, in_.pos()); }

  bool end_of_document() {
    in_.skip_space();
    if (!in_.at_end()) return fail("trailing characters");
    return true;
  }

  // Reads one value into `out`, or only checks it when `out` is null. `level`
  // is how many members of the followed path lead to this value (kOffPath
  // when it is off the path).
  bool value_into(Json* out, std::size_t level) {
    in_.skip_space();
    if (in_.at_end()) return fail("EOF while parsing a value");
    switch (in_.peek()) {
      case 'n': return literal("null", out, nullptr);
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case '"': {
        in_.advance();
        if (out == nullptr) return string_body(nullptr);
        std::string s;
        if (!string_body(&s)) return false;
        *out = Json(std::move(s));
        return true;
      }
      case '[': return array(out, level);
      case '{': return object(out, level);
      default:
        if (in_.peek() == '-' || is_digit(in_.peek())) return number(out);
        return fail("expected value");
    }
  }

  bool literal(std::string_view word, Json* out, Json value) {
    for (char expected : word) {
      if (in_.at_end()) return fail("EOF while parsing a value");
      if (in_.peek() != static_cast<unsigned char>(expected)) return fail("expected ident");
      in_.advance();
    }
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  bool enter() {
    if (--budget_ == 0) return fail("recursion limit exceeded");
    return true;
  }

  // What follows an element or a member: another one, the close, or a fault.
  enum class Next { Item, Close, Fault };

  // Reads the `,` before another item, or stops at `close`; the two texts
  // name the container in the errors.
  Next after_item(unsigned char close, const char* eof_error, const char* expected_error) {
    const char* fault = expected_error;
    in_.skip_space();
    if (in_.at_end()) {
      fault = eof_error;
    } else if (in_.peek() == ',') {
      in_.advance();
      in_.skip_space();
      if (in_.at_end() || in_.peek() != close) return Next::Item;
      fault = "trailing comma";
    } else if (in_.peek() == close) {
      return Next::Close;
    }
    fail(fault);
    return Next::Fault;
  }

  // One element of an array: handed to the sink, built into `out`, or only
  // checked.
  bool element(Json* out, bool handed) {
    if (handed) {
      Json element;
      const JsonReleaseGuard release(element);
      if (!value_into(&element, kOffPath)) return false;
      sink_->element(std::move(element));
      return true;
    }
    if (out == nullptr) return value_into(nullptr, kOffPath);
    // Built in place, so that a half-built element is part of the value.
    auto& elements = out->get_ref<Json::array_t&>();
    elements.emplace_back();
    return value_into(&elements.back(), kOffPath);
  }

  // The array at the end of the followed path is handed to the sink element
  // by element instead of being built.
  bool array(Json* out, std::size_t level) {
    const bool handed = sink_ != nullptr && level == path_.size();
    if (!enter()) return false;
    in_.advance();
    if (out != nullptr) *out = Json::array();
    if (handed) sink_->array_begins();
    in_.skip_space();
    if (in_.at_end()) return fail("EOF while parsing a list");
    if (in_.peek() != ']') {
      for (Next next = Next::Item; next != Next::Close;) {
        if (!element(out, handed)) return false;
        next = after_item(']', "EOF while parsing a list", "expected `,` or `]`");
        if (next == Next::Fault) return false;
      }
    }
    in_.advance();
    ++budget_;
    if (handed) found_ = true;
    return true;
  }

  // One member of an object: its name, the colon and its value, kept in
  // `members` unless that is null. `key` is scratch space for the name.
  bool member(Json::object_t* members, std::size_t level, std::string& key) {
    const bool on_path = level < path_.size();
    if (in_.at_end()) return fail("EOF while parsing an object");
    if (in_.peek() != '"') return fail("key must be a string");
    const std::size_t key_at = in_.pos();
    in_.advance();
    key.clear();
    if (!string_body(members != nullptr || on_path ? &key : nullptr)) return false;
    // A member on the path replaces whatever an earlier one of the same name
    // led to.
    std::size_t member_level = kOffPath;
    if (on_path && key == path_[level]) {
      member_level = level + 1;
      found_ = false;
    }
    in_.skip_space();
    if (in_.at_end()) return fail("EOF while parsing an object");
    if (in_.peek() != ':') return fail("expected `:`");
    in_.advance();
    if (members == nullptr) return value_into(nullptr, member_level);
    if (options_.reject_duplicate_members && members->contains(key)) {
      return in_.fail_with("duplicate member " + to_json_text(Json(key)), key_at);
    }
    auto [slot, added] = members->try_emplace(std::move(key));
    // The last value wins; the earlier one goes without allocating.
    if (!added) release_json(slot->second);
    return value_into(&slot->second, member_level);
  }

  bool object(Json* out, std::size_t level) {
    if (!enter()) return false;
    in_.advance();
    Json::object_t* members = nullptr;
    if (out != nullptr) {
      *out = Json::object();
      members = &out->get_ref<Json::object_t&>();
    }
    std::string key;
    in_.skip_space();
    if (in_.at_end()) return fail("EOF while parsing an object");
    if (in_.peek() != '}') {
      for (Next next = Next::Item; next != Next::Close;) {
        if (!member(members, level, key)) return false;
        next = after_item('}', "EOF while parsing an object", "expected `,` or `}`");
        if (next == Next::Fault) return false;
      }
    }
    in_.advance();
    ++budget_;
    return true;
  }

  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (in_.at_end()) return fail("EOF while parsing a string");
      const int h = hex_value(in_.peek());
      if (h < 0) return fail("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(h);
      in_.advance();
    }
    return true;
  }

  // The rest of a \u escape whose "\u" was read: one code unit, or a
  // surrogate pair written as two escapes.
  bool unicode_escape(std::string& text) {
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return in_.fail("invalid unicode code point", in_.pos() - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (in_.at_end()) return fail("EOF while parsing a string");
      in_.ensure(2);
      if (in_.peek() != '\\' || in_.peek_ahead(1) != 'u') return fail("unexpected end of hex escape");
      in_.advance(2);
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return in_.fail("lone leading surrogate in hex escape", in_.pos() - 1);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(text, unit);
    return true;
  }

  // An escape whose backslash was read.
  bool escape(std::string& text) {
    if (in_.at_end()) return fail("EOF while parsing a string");
    const unsigned char e = in_.peek();
    in_.advance();
    switch (e) {
      case '"': text.push_back('"'); return true;
      case '\\': text.push_back('\\'); return true;
      case '/': text.push_back('/'); return true;
      case 'b': text.push_back('\b'); return true;
      case 'f': text.push_back('\f'); return true;
      case 'n': text.push_back('\n'); return true;
      case 'r': text.push_back('\r'); return true;
      case 't': text.push_back('\t'); return true;
      case 'u': return unicode_escape(text);
      default: return in_.fail("invalid escape", in_.pos() - 1);
    }
  }

  // A UTF-8 sequence in a string, kept as it is when well-formed.
  bool utf8_sequence(std::string* out) {
    const Utf8Unit unit = in_.utf8_unit();
    if (!unit.well_formed) return fail("invalid unicode code point");
    if (out != nullptr) out->append(in_.ahead(unit.length));
    in_.advance(unit.length);
    return true;
  }

  // Reads the rest of a string whose opening quote was consumed, into `out`
  // unless it is null.
  bool string_body(std::string* out) {
    std::string ignored;
    std::string& text = out != nullptr ? *out : ignored;
    while (true) {
      const std::string_view plain = in_.take_while(is_plain_string_byte);
      if (out != nullptr) text.append(plain);
      if (in_.at_end()) return fail("EOF while parsing a string");
      const unsigned char c = in_.peek();
      if (is_plain_string_byte(c)) continue;  // the window ended mid-run
      if (c == '"') {
        in_.advance();
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      in_.advance();  // the backslash
      if (!escape(text)) return false;
    }
  }

  bool digits() {
    bool any = false;
    for (; !in_.at_end() && is_digit(in_.peek()); any = true) in_.advance();
    return any;
  }

  // The number's bytes stay in the window while it is read.
  bool number(Json* out) {
    in_.mark();
    bool integral = true;
    const bool read = number_syntax(integral) && number_value(out, integral);
    in_.unmark();
    return read;
  }

  // Reads a number's text as JSON's grammar has it; `integral` is whether it
  // has neither a fraction nor an exponent.
  bool number_syntax(bool& integral) {
    if (in_.peek() == '-') in_.advance();
    if (in_.at_end()) return fail("EOF while parsing a value");
    if (in_.peek() == '0') {
      in_.advance();
      if (!in_.at_end() && is_digit(in_.peek())) return fail("invalid number");
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (!in_.at_end() && in_.peek() == '.') {
      integral = false;
      in_.advance();
      if (in_.at_end()) return fail("EOF while parsing a value");
      if (!digits()) return fail("invalid number");
    }
    if (!in_.at_end() && (in_.peek() == 'e' || in_.peek() == 'E')) {
      integral = false;
      in_.advance();
      if (!in_.at_end() && (in_.peek() == '+' || in_.peek() == '-')) in_.advance();
      if (in_.at_end()) return fail("EOF while parsing a value");
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  // The value of the number text just read: a 64-bit integer where it is
  // integral and fits, else a double.
  bool number_value(Json* out, bool integral) {
    const std::string_view text = in_.marked();
    const bool negative = text.front() == '-';
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral && negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        if (out != nullptr) *out = Json(v);
        return true;
      }
    } else if (integral) {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        if (out != nullptr) *out = Json(v);
        return true;
      }
    }
    double d = 0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      const auto zero = underflow_as_zero(text, negative);
      if (!zero) return in_.fail("number out of range", in_.marked_at());
      d = *zero;
    } else if (result.ec != std::errc{}) {
      return in_.fail("invalid number", in_.marked_at());
    }
    if (out != nullptr) *out = Json(d);
    return true;
  }
};

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, JsonReadOptions options) {
  return Reader(text, options).document();
}

std::expected<bool, JsonError> read_json_array_elements(JsonInput& input, std::span<const std::string_view> path,
                                                        JsonElementSink& sink) {
  return Reader(input, path, sink).array_elements();
}

}  // namespace vk
