/*
 * Turns a double into JSON number text: std::to_chars in scientific form gives the shortest digits
 * that read back, which are split into sign, digit run and exponent and then laid out plainly or
 * as d.ddde-x. number_text wraps the appending form in a new string.
 */
#include "common/json_number.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vk {

void append_number_text(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to `value`, as d.ddde±x.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t at = 0;
  if (scientific[at] == '-') {
    out.push_back('-');
    ++at;
  }
  const std::size_t e = scientific.find('e', at);
  char digits[24];
  std::size_t n = 0;
  // Drops the point so digits holds d1...dn; the sign is already out, so -0.0 gives digits "0",
  // point 1 and the text "-0.0".
  for (std::size_t i = at; i < e; ++i) {
    if (scientific[i] != '.') digits[n++] = scientific[i];
  }
  int exponent = 0;
  const char* exponent_first = scientific.data() + e + 1;
  const bool negative_exponent = *exponent_first == '-';
  if (*exponent_first == '+' || negative_exponent) ++exponent_first;
  // from_chars takes no '+', so the sign is stripped first and applied after: "e-07" reads 7, then
  // -7.
  std::from_chars(exponent_first, scientific.data() + scientific.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // value = 0.d1...dn x 10^point
  const int point = exponent + 1;
  const std::string_view d(digits, n);
  const auto count = static_cast<int>(n);
  // 100.0 has digits "1" and point 3, so it becomes "1", two zeros and ".0"; 0.00001 has point -4,
  // so it becomes "0.", four zeros and "1".
  if (point > -5 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += d;
    } else if (point < count) {
      out += d.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += d.substr(static_cast<std::size_t>(point));
    } else {
      out += d;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    }
    return;
  }
  out.push_back(d[0]);
  if (n > 1) {
    out.push_back('.');
    out += d.substr(1);
  }
  out.push_back('e');
  char exponent_text[8];
  // The exponent is point - 1: 1e16 has point 17, outside the plain range, and is written "1e16".
  const auto written = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, point - 1);
  out.append(exponent_text, written.ptr);
}

std::string number_text(double value) {
  std::string out;
  append_number_text(value, out);
  return out;
}

}  // namespace vk
