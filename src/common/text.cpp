/*
 * Implements the text helpers on top of next_utf8_unit. decode wraps it so that only well-formed
 * sequences give a length. Trimming, validation, lossy decoding and the White_Space test all step
 * through the input one unit at a time. Trimming reads forward from the start but backward from
 * the end, where trailing_space tests the short sequences that could end there. No state is kept
 * between calls.
 */
#include "common/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vk {
namespace {

// Decodes one well-formed UTF-8 sequence at `pos`; returns its length, or 0
// when the bytes there are ill-formed.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const Utf8Unit unit = next_utf8_unit(s, pos);
  if (!unit.well_formed) return 0;
  cp = unit.code_point;
  return unit.length;
}

// Length of the UTF-8 sequence of a White_Space character ending at `end`, or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) noexcept {
  // Every White_Space code point takes at most three bytes, so longer probes are never needed. For
  // `a` E3 80 80 with end 4, lengths 1 and 2 land on continuation bytes and give 0, and length 3
  // decodes U+3000.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp = 0;
    // The first whole sequence ending exactly at `end` decides: a space gives its length, any
    // other character gives 0.
    if (decode(s, end - len, cp) == len) return is_unicode_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode(text, begin, cp);
    // Ill-formed bytes count as non-space, so a leading invalid byte ends the trim and stays in
    // the result.
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // The `end > begin` bound keeps the backward scan off characters already trimmed from the front.
  // All-space input leaves begin at the end, so the result is empty.
  while (end > begin) {
    const std::size_t len = trailing_space(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path, eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t chunk = 0;
      for (std::size_t i = 0; i < 8; ++i)
        chunk |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
      // This mask has the top bit of each byte set, so the test is nonzero when any of the eight
      // bytes is 0x80 or above. That byte is then decoded below, and the fast path resumes after
      // it.
      if (chunk & 0x8080808080808080ULL) break;
      pos += 8;
    }
    // A short tail or a non-ASCII byte is decoded one sequence at a time below. An empty input
    // never enters the loop and is valid.
    if (pos >= bytes.size()) break;
    char32_t cp = 0;
    const std::size_t len = decode(bytes, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Unit unit = next_utf8_unit(bytes, pos);
    // Ill-formed units still advance by their length, which is at least 1, so the loop always
    // ends. For example, E2 82 before `B` is one unit and gives one replacement character.
    if (unit.well_formed) {
      out.append(bytes.substr(pos, unit.length));
    } else {
      // These three bytes are the UTF-8 encoding of U+FFFD.
      out.append("\xEF\xBF\xBD");
    }
    pos += unit.length;
  }
  return out;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned code) {
    constexpr char kHex[] = "0123456789abcdef";
    switch (code) {
      case '\b': out += "\\b"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\f': out += "\\f"; return;
      case '\r': out += "\\r"; return;
      default:
        out += "\\u00";
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
    }
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Other multi-byte sequences, ill-formed ones included, are copied byte for byte. Only C0
    // controls, DEL and the two-byte forms C2 80..C2 9F are rewritten.
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
      ++pos;
    } else if (byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      // For U+0080..U+009F the second byte of the C2 pair equals the code point, so it is escaped
      // directly.
      escape(static_cast<unsigned char>(text[pos + 1]));  // U+0080..U+009F
      pos += 2;
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above, never in A-Z, so they pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vk
