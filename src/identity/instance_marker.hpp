// The production instance marker: the JSON file written when the instance was
// installed, binding the manifest to that installation and listing what it
// holds.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace vk {

/// What a production instance marker must be bound to: the installation as
/// resolved and the manifest's `[instance]` fields.
struct InstanceMarkerBinding {
  std::filesystem::path installation_root;   ///< canonical installation root
  std::filesystem::path environment_root;    ///< canonical environment root
  std::filesystem::path python_executable;   ///< canonical interpreter
  std::string_view plan_digest;              ///< equal to the marker's, a valid digest
  std::string_view artifact_set_digest;      ///< equal to the marker's, a valid digest
  std::string_view native_mcp_distribution;  ///< a name the marker's inventory lists
  std::string_view native_mcp_version;       ///< that name's version in the inventory
};

/// Checks the production instance marker at `marker` (as written) against
/// `binding`. Reads only the marker file.
[[nodiscard]] std::expected<void, ServerError> validate_instance_marker(const std::filesystem::path& marker,
                                                                        const InstanceMarkerBinding& binding);

}  // namespace vk
