/*
 * Writes JSON values in compact form through one recursive walker, write_value, which writes into
 * any sink that takes push_back(char) and append(std::string_view). A std::string is that sink for
 * write_json and to_json_text. TextCount is the sink for json_text_size, which counts bytes and
 * quote or backslash characters without building the text. Strings copy runs of plain bytes in
 * single appends, and escape only quote, backslash and bytes below 0x20. Object members follow the
 * map's own order, so keys come out byte-wise sorted.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <type_traits>

#include "common/json_number.hpp"
#include "common/text.hpp"

namespace vk {
namespace {

// Bytes a string may hold unescaped, below U+0080.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  // Bytes below 0x20, quote and backslash stay false, so write_string escapes exactly those; 0x7F
  // counts as plain.
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Where the text goes: a string, or a count of what it would hold. Both
// take only push_back(char) and append(std::string_view).
class TextCount {
 public:
  void push_back(char c) {
    ++size_.bytes;
    if (c == '"' || c == '\\') ++size_.quoted;
  }
  void append(std::string_view text) {
    size_.bytes += text.size();
    // Each quote or backslash in the appended text adds one to quoted, just as push_back does for
    // a single byte.
    size_.quoted += static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return c == '"' || c == '\\'; }));
  }
  [[nodiscard]] JsonTextSize size() const { return size_; }

 private:
  JsonTextSize size_;
};

template <class Out>
void write_escape(unsigned char c, Out& out) {
  using namespace std::string_view_literals;
  switch (c) {
    case '"': out.append(R"(\")"sv); return;
    case '\\': out.append(R"(\\)"sv); return;
    case '\b': out.append(R"(\b)"sv); return;
    case '\t': out.append(R"(\t)"sv); return;
    case '\n': out.append(R"(\n)"sv); return;
    case '\f': out.append(R"(\f)"sv); return;
    case '\r': out.append(R"(\r)"sv); return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(std::string_view(escape, sizeof escape));
    }
  }
}

// A string between quotes. Bytes that are not UTF-8 are written as U+FFFD,
// one for each maximal ill-formed subpart, as utf8_lossy reads them.
template <class Out>
void write_string(std::string_view s, Out& out) {
  out.push_back('"');
  // Plain bytes and well-formed sequences are not copied one by one; they build up between run and
  // pos and are flushed in a single append.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++pos;
        continue;
      }
      // The pending run must be flushed before the escape so the output keeps the input's order,
      // e.g. "ab\ncd" appends "ab", then \n, then run moves to 3.
      out.append(s.substr(run, pos - run));
      write_escape(c, out);
      run = ++pos;
      continue;
    }
    // Only bytes at or above 0x80 reach here, so the unit is a multi-byte sequence or an
    // ill-formed subpart, and its length is always skipped.
    const Utf8Unit unit = next_utf8_unit(s, pos);
    if (!unit.well_formed) {
      out.append(s.substr(run, pos - run));
      out.append(std::string_view("\xEF\xBF\xBD"));
      // The run restarts past the replaced bytes, so the ill-formed bytes themselves are never
      // copied.
      run = pos + unit.length;
    }
    pos += unit.length;
  }
  // Flushes the tail, which holds everything when no byte needed escaping or replacing.
  out.append(s.substr(run, pos - run));
  out.push_back('"');
}

template <class Integer, class Out>
void write_integer(Integer value, Out& out) {
  // 24 bytes hold any 64-bit integer in decimal (at most 20 digits, or a sign and 19), so to_chars
  // always succeeds and result.ptr marks the end.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

template <class Out>
void write_number(double value, Out& out) {
  // append_number_text only appends to a std::string, so a counting sink gets a temporary text
  // that it then counts.
  if constexpr (std::is_same_v<Out, std::string>) {
    append_number_text(value, out);
  } else {
    std::string text;
    append_number_text(value, text);
    out.append(text);
  }
}

template <class Out>
void write_value(const Json& value, Out& out) {
  using namespace std::string_view_literals;
  switch (value.type()) {
    case Json::value_t::null: out.append("null"sv); return;
    case Json::value_t::boolean: out.append(value.get_ref<const Json::boolean_t&>() ? "true"sv : "false"sv); return;
    case Json::value_t::number_integer: write_integer(value.get_ref<const Json::number_integer_t&>(), out); return;
    case Json::value_t::number_unsigned: write_integer(value.get_ref<const Json::number_unsigned_t&>(), out); return;
    case Json::value_t::number_float: write_number(value.get_ref<const Json::number_float_t&>(), out); return;
    case Json::value_t::string: write_string(value.get_ref<const Json::string_t&>(), out); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        // The comma goes before every element but the first, so an empty array is just "[]".
        if (!first) out.push_back(',');
        first = false;
        write_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_value(member, out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary: {
      // Never read from text; written as the library shows binary values.
      const auto& binary = value.get_ref<const Json::binary_t&>();
      out.append(R"({"bytes":[)"sv);
      for (std::size_t i = 0; i < binary.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_integer(static_cast<unsigned>(binary[i]), out);
      }
      out.append(R"(],"subtype":)"sv);
      if (binary.has_subtype()) {
        write_integer(binary.subtype(), out);
      } else {
        out.append("null"sv);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::discarded: out.append("<discarded>"sv); return;
  }
}

}  // namespace

void write_json(const Json& value, std::string& out) { write_value(value, out); }

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

// Walks the value exactly as write_json does, so the counts match its output without building the
// text, apart from a temporary string per floating-point number.
JsonTextSize json_text_size(const Json& value) {
  TextCount count;
  write_value(value, count);
  return count.size();
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    // The string case relies on write_string to add the quotes, e.g. "string \"x\"".
    case Json::value_t::number_unsigned: return "integer `" + to_json_text(value) + "`";
    case Json::value_t::number_float: return "floating point `" + to_json_text(value) + "`";
    case Json::value_t::string: return "string " + to_json_text(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

}  // namespace vk
