/*
 * Reads operator-set bound texts into typed bounds and refuses bad ones as BackendFailure naming
 * the variable. A time bound must be a plain positive decimal and keeps its written text. A count
 * bound must be positive digits, and the fallback variant also accepts "0" as unbounded.
 * catalogue_bounds_from_texts combines the two catalogue readers, and bound_duration turns a time
 * bound into nanoseconds.
 */
#include "semantic_authority/fuseki_backend/bounds.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/try.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// Time bounds beyond this (about 31 years) are treated as this, which keeps
// the deadline arithmetic in range.
constexpr double kLongestSeconds = 1e9;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A plain decimal: ASCII digits with at most one '.', at least one digit, no
// sign, exponent or surrounding white space; its value must be above zero.
std::optional<double> parse_positive_decimal(std::string_view text) {
  // Any character other than a digit or a single dot makes the counts fall short of the length:
  // "1.5" passes, while "1e3", "-2" or " 4" are refused.
  const auto digits = std::ranges::count_if(text, is_digit);
  const auto dots = std::ranges::count(text, '.');
  if (digits == 0 || dots > 1 || static_cast<std::size_t>(digits + dots) != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // An out-of-range result is taken as the cap instead of being refused.
  if (ec == std::errc::result_out_of_range) {
    value = kLongestSeconds;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Zero, written as "0" or "0.00", is refused.
  if (!(value > 0)) return std::nullopt;
  return std::min(value, kLongestSeconds);
}

// ASCII digits only, value above zero; a count too large for 64 bits is no bound in practice.
std::optional<std::uint64_t> parse_positive_integer(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  // The zero check refuses "0" and "000" alike.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::optional<SecondsBound>, AuthorityError> seconds_bound_from_text(
    std::string_view name, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto seconds = parse_positive_decimal(*text);
  if (!seconds)
    return std::unexpected(AuthorityError::backend_failure(std::string(name) + " must be a positive number"));
  // The seconds and the text can differ: "1.50" gives 1.5 but is shown as "1.50".
  return SecondsBound{*seconds, std::string(*text)};
}

std::expected<std::optional<std::uint64_t>, AuthorityError> count_bound_from_text(
    std::string_view name, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto count = parse_positive_integer(*text);
  if (!count)
    return std::unexpected(AuthorityError::backend_failure(std::string(name) + " must be a positive integer"));
  return count;
}

std::expected<std::optional<std::uint64_t>, AuthorityError> count_bound_from_text(std::string_view name,
                                                                                  std::optional<std::string_view> text,
                                                                                  std::uint64_t fallback) {
  if (!text) return fallback;
  // Only the exact text "0" means unbounded; "00" reaches the parser and is refused by its zero
  // check.
  if (*text == "0") return std::nullopt;
  const auto count = parse_positive_integer(*text);
  if (!count) {
    return std::unexpected(AuthorityError::backend_failure(std::string(name) + " must be 0 or a positive integer"));
  }
  return count;
}

std::expected<CatalogueBounds, AuthorityError> catalogue_bounds_from_texts(std::optional<std::string_view> timeout,
                                                                           std::optional<std::string_view> max_bytes) {
  CatalogueBounds bounds;
  // VK_TRY returns at the first refusal, so a bad timeout is reported even when the byte limit is
  // bad too.
  bounds.timeout = VK_TRY(seconds_bound_from_text(kCatalogueTimeoutVariable, timeout));
  bounds.max_bytes = VK_TRY(count_bound_from_text(kCatalogueMaxBytesVariable, max_bytes));
  return bounds;
}

std::chrono::nanoseconds bound_duration(const SecondsBound& bound) {
  // Rounding up keeps a tiny bound from becoming zero: 1.5 s gives 1500000000 ns, and the 1e9 s
  // cap gives 1e18 ns, inside the 64-bit range.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(std::min(bound.seconds, kLongestSeconds) * 1e9)));
}

}  // namespace vk::semantic_authority::fuseki_backend
