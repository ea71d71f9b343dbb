// The production instance marker: the JSON file written when the instance was
// installed, binding the manifest to that installation and listing what it
// holds.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "transport_stdio/error.hpp"

namespace vk {

/// Checks the production instance marker at `marker` (as written) against the
/// canonical installation root, environment and interpreter and the manifest's
/// instance fields. Reads only the marker file.
[[nodiscard]] std::expected<void, ServerError> validate_instance_marker(
    const std::filesystem::path& marker, const std::filesystem::path& installation_root,
    const std::filesystem::path& environment_root, const std::filesystem::path& python_executable,
    std::string_view plan_digest, std::string_view artifact_set_digest, std::string_view native_mcp_distribution,
    std::string_view native_mcp_version);

}  // namespace vk
