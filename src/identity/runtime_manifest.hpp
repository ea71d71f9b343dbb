// The validated runtime manifest and the start-up operations that find it,
// gate on readiness and hand its locations on; the rules that turn a
// ManifestFile into it (canonical paths, field formats, the production
// instance marker) are applied by ManifestFile::validate.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/runtime_variables.hpp"
#include "identity/identity.hpp"
#include "identity/manifest_file.hpp"
#include "error/error.hpp"

namespace vk {

/// The variable that points at the manifest file.
inline constexpr const char* kRuntimeManifestVariable = "VELLUMARK_RUNTIME_MANIFEST";

/// The locations a validated runtime is composed of.
struct RuntimeComposition {
  std::filesystem::path source_root;                       ///< canonical source root
  std::filesystem::path python_executable;                 ///< canonical interpreter
  std::optional<std::filesystem::path> installation_root;  ///< production only
  std::optional<std::filesystem::path> environment_root;   ///< production only
  std::optional<std::filesystem::path> mcp_executable;     ///< production only
  std::string fuseki_query_endpoint;                       ///< "http://{host}:{port}/{dataset}/query"

  /// The six-key object (absent paths as null); fails with
  /// INVALID_RUNTIME_MANIFEST "path contains invalid UTF-8 characters".
  [[nodiscard]] std::expected<Json, ServerError> to_json() const;

  friend bool operator==(const RuntimeComposition&, const RuntimeComposition&) = default;
};

/// A validated runtime manifest: everything start-up needs, owned.
struct RuntimeManifest {
  RuntimeIdentity identity;                   ///< the runtime's identity
  RuntimeComposition composition;             ///< resolved locations
  std::string runtime_id;                     ///< copy of `runtime.id`
  std::string environment_kind;               ///< copy of `runtime.kind`
  std::string source_kind;                    ///< copy of `source.kind`
  std::string mcp_transport;                  ///< copy of `mcp.transport`
  std::filesystem::path runtime_root;         ///< canonical runtime directory
  std::optional<std::string> release_version; ///< copy of `versions.release`
  /// The HTTP gateway's loopback address as a URL host ("127.0.0.1",
  /// "[::1]"), from `public_gateway.bind`; absent when it names none.
  std::optional<std::string> public_gateway_host;

  /// Finds the manifest through `pointer`, VELLUMARK_RUNTIME_MANIFEST's text
  /// (nothing when unset; it must already be canonical), reads, parses and
  /// validates it.
  [[nodiscard]] static std::expected<RuntimeManifest, ServerError> from_pointer(
      std::optional<std::string_view> pointer);

  /// Nothing when this runtime may serve over stdio and its
  /// `state/identity.json` equals the identity's JSON form; else
  /// STDIO_GATEWAY_INELIGIBLE.
  [[nodiscard]] std::expected<void, ServerError> require_ready_stdio_gateway() const;

  /// Sets the endpoint, source root and interpreter variables in this
  /// process's environment, replacing earlier values.
  void configure_semantic_authority_environment() const;
};

// ---------------------------------------------------------------------------
// Manifest rules that stand on their own.

/// The profile rules: release, source kind, lifecycle owner and transport per
/// runtime id, then a non-blank runtime version.
[[nodiscard]] std::expected<void, ServerError> validate_runtime_rules(const ManifestFile& manifest);

/// "stdio" transport with a non-empty command of non-blank elements.
[[nodiscard]] std::expected<void, ServerError> validate_transport(const Mcp& mcp);

}  // namespace vk
