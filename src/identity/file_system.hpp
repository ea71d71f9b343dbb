// File-system primitives shared by the manifest rules: canonical resolution,
// whole-file reads that never block, and component-wise joining.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vk {

/// The canonical absolute form of `path` (every link resolved), or the
/// operating system's reason in os_error_text form. A path holding a NUL byte
/// cannot be resolved.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_canonical(const std::filesystem::path& path);

/// The whole content of the regular file at `path` as valid UTF-8, or the
/// reason it cannot be read ("Is a directory (os error 21)", "not a regular
/// file", "stream did not contain valid UTF-8", ...). FIFOs and devices are
/// refused without blocking.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

/// `base` with `component` appended after one separator; `component` is taken
/// as written, never as a replacement root.
[[nodiscard]] std::filesystem::path join_path(const std::filesystem::path& base, std::string_view component);

}  // namespace vk
