#include "common/json_writer.hpp"

#include <array>
#include <charconv>

#include "common/json_number.hpp"
#include "common/text.hpp"

namespace vk {
namespace {

// Bytes a string may hold unescaped, below U+0080.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

void write_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// A string between quotes. Bytes that are not UTF-8 are written as U+FFFD,
// one for each maximal ill-formed subpart, as utf8_lossy reads them.
void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++pos;
        continue;
      }
      out.append(s, run, pos - run);
      write_escape(c, out);
      run = ++pos;
      continue;
    }
    const Utf8Unit unit = next_utf8_unit(s, pos);
    if (!unit.well_formed) {
      out.append(s, run, pos - run);
      out.append("\xEF\xBF\xBD");
      run = pos + unit.length;
    }
    pos += unit.length;
  }
  out.append(s, run, pos - run);
  out.push_back('"');
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer: write_integer(value.get_ref<const Json::number_integer_t&>(), out); return;
    case Json::value_t::number_unsigned: write_integer(value.get_ref<const Json::number_unsigned_t&>(), out); return;
    case Json::value_t::number_float: append_number_text(value.get_ref<const Json::number_float_t&>(), out); return;
    case Json::value_t::string: write_string(value.get_ref<const Json::string_t&>(), out); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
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
      out += "{\"bytes\":[";
      for (std::size_t i = 0; i < binary.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_integer(static_cast<unsigned>(binary[i]), out);
      }
      out += "],\"subtype\":";
      if (binary.has_subtype()) {
        write_integer(binary.subtype(), out);
      } else {
        out += "null";
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::discarded: out += "<discarded>"; return;
  }
}

}  // namespace

void write_json(const Json& value, std::string& out) { write_value(value, out); }

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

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
