// Canonical path rules of the manifest. Relations compare components:
// repeated separators count as one, a trailing separator is ignored, "." is
// dropped except as the first component of a relative path; nothing is
// resolved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace vk {

/// Nothing when `path` is absolute without ".." components; else
/// "{label} must be an absolute normalized path".
[[nodiscard]] std::expected<void, ServerError> require_normalized(std::string_view label,
                                                                  const std::filesystem::path& path);

/// The canonical form of an existing directory written canonically (no links
/// anywhere); else "{label} is invalid: {reason}" or "{label} must be a
/// canonical directory path".
[[nodiscard]] std::expected<std::filesystem::path, ServerError> canonical_directory(std::string_view label,
                                                                                    const std::filesystem::path& path);

/// As `canonical_directory` for a regular file; "{label} must be a canonical
/// regular file".
[[nodiscard]] std::expected<std::filesystem::path, ServerError> canonical_file(std::string_view label,
                                                                               const std::filesystem::path& path);

/// True when `a` and `b` have equal components (byte equality of names).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// True when `path` lies strictly inside `base`, by whole components.
[[nodiscard]] bool is_below(const std::filesystem::path& path, const std::filesystem::path& base);

/// True when `path` is the same path as `base` or lies strictly inside it.
[[nodiscard]] bool below_or_equal(const std::filesystem::path& path, const std::filesystem::path& base);

/// `path` without its last component (by the component rules of same_path),
/// or nothing for the root and the empty path.
[[nodiscard]] std::optional<std::filesystem::path> parent_by_components(const std::filesystem::path& path);

}  // namespace vk
