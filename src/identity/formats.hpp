// Field format predicates of the manifest and the instance marker: small pure
// checks over ASCII character classes.
#pragma once

#include <expected>
#include <string_view>

#include "error/error.hpp"

namespace vk {

/// Nothing when `value` is not blank; else INVALID_RUNTIME_MANIFEST
/// "{label} must not be empty".
[[nodiscard]] std::expected<void, ServerError> require_text(std::string_view label, std::string_view value);

/// Non-empty letters, digits, "-" and "_", starting with a letter or digit.
[[nodiscard]] bool safe_dataset(std::string_view text) noexcept;

/// "sha256:" followed by exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool valid_digest(std::string_view text) noexcept;

/// Non-empty letters, digits, ".", "-" and "_", first and last a letter or digit.
[[nodiscard]] bool valid_identifier(std::string_view text) noexcept;

/// Non-empty, starts with a digit; letters, digits, ".", "!", "+", "_", "-".
[[nodiscard]] bool valid_version(std::string_view text) noexcept;

/// scheme ":" rest, split at the first ":"; URI-scheme syntax and a non-empty
/// rest without white space.
[[nodiscard]] bool valid_profile(std::string_view text) noexcept;

}  // namespace vk
