// The text of a floating-point number, wherever one is written or shown.
#pragma once

#include <string>

namespace vk {

/// Appends the shortest decimal text that reads back to `value`. With the
/// shortest digits d1...dn and the point position p (value = 0.d1...dn x 10^p):
/// plain notation when -5 < p <= 16, with ".0" after an integral value
/// (`100.0`, `0.00001`); otherwise `d1.d2...dne{p-1}` with neither a plus sign
/// nor leading zeros in the exponent and no point when n = 1 (`1e16`, `1e-7`,
/// `8.41e21`). `-0.0` keeps its sign; NaN and infinities, which JSON cannot
/// hold, are written `null`.
void append_number_text(double value, std::string& out);

/// The text append_number_text gives `value`, wherever a number is shown.
[[nodiscard]] std::string number_text(double value);

}  // namespace vk
