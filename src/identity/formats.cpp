// Field format predicates: small pure checks over ASCII character classes.
#include "identity/formats.hpp"

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "identity/manifest_file.hpp"

namespace vk {
namespace {

// These classes are ASCII only, so bytes of non-ASCII characters never pass them.
bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alnum(char c) noexcept { return is_letter(c) || is_digit(c); }

// True when some character of the UTF-8 text `text` is Unicode White_Space.
bool contains_white_space(std::string_view text) noexcept {
  // Ill-formed units are skipped by their length and never count as white space.
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = next_utf8_unit(text, pos);
    if (unit.well_formed && is_unicode_white_space(unit.code_point)) return true;
    pos += unit.length;
  }
  return false;
}

}  // namespace

std::expected<void, ServerError> require_text(std::string_view label, std::string_view value) {
  // Blank covers a value made only of Unicode White_Space, not just the empty string.
  if (is_blank(value)) {
    return std::unexpected(manifest_error(std::string(label) + " must not be empty"));
  }
  return {};
}

bool safe_dataset(std::string_view text) noexcept {
  // The first character is checked separately, because the loop alone would accept a leading '-'
  // or '_'.
  if (text.empty() || !is_alnum(text.front())) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_digest(std::string_view text) noexcept {
  constexpr std::string_view prefix = "sha256:";
  // The expected length is 7 prefix bytes plus 64 digits, 71 in all. Upper-case A-F fails the
  // digit test below.
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool valid_identifier(std::string_view text) noexcept {
  // A one-character identifier is both first and last, so it must be a letter or digit. Inner
  // characters may also be '.', '-' or '_', as in "a.b-c".
  if (text.empty() || !is_alnum(text.front()) || !is_alnum(text.back())) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_version(std::string_view text) noexcept {
  // For example, "1.0+local" passes, while "v1.0" fails on its first character.
  if (text.empty() || !is_digit(text.front())) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '.' && c != '!' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_profile(std::string_view text) noexcept {
  // Splitting at the first colon lets the rest hold more colons: "urn:x:y" gives scheme "urn" and
  // rest "x:y".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (scheme.empty() || !is_letter(scheme.front())) return false;
  for (const char c : scheme) {
    if (!is_alnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  // Only the rest is tested for white space; the scheme's ASCII character test already excludes
  // it.
  return !rest.empty() && !contains_white_space(rest);
}

}  // namespace vk
