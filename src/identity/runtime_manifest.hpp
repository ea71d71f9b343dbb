// The runtime manifest: the TOML document that describes a provisioned
// runtime, the rules that turn it into a trusted RuntimeManifest (canonical
// paths, field formats, the production instance marker), and the start-up
// operations that find it, gate on readiness and hand its locations on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "identity/identity.hpp"
#include "transport_stdio/error.hpp"

namespace vk {

/// The variable that points at the manifest file.
inline constexpr const char* kRuntimeManifestVariable = "VELLUMARK_RUNTIME_MANIFEST";
/// The variable that carries the catalogue's SPARQL query endpoint.
inline constexpr const char* kFusekiQueryEndpointVariable = "VELLUMARK_FUSEKI_QUERY_ENDPOINT";
/// The variable that carries the canonical service source root.
inline constexpr const char* kRuntimeSourceRootVariable = "VELLUMARK_RUNTIME_SOURCE_ROOT";
/// The variable that carries the canonical Python interpreter.
inline constexpr const char* kPythonExecutableVariable = "VELLUMARK_PYTHON_EXECUTABLE";

// ---------------------------------------------------------------------------
// The manifest document, field by field, exactly as read.

/// `[schema]`: the document's format version.
struct Schema {
  std::uint32_t version = 0;  ///< must be 2 to validate

  friend bool operator==(const Schema&, const Schema&) = default;
};

/// `[runtime]`: which runtime this is.
struct Runtime {
  std::string id;    ///< "development" or "production"
  std::string kind;  ///< environment kind; must equal `id`

  friend bool operator==(const Runtime&, const Runtime&) = default;
};

/// `[paths]`: the runtime's directories.
struct Paths {
  std::filesystem::path home;     ///< canonical home directory
  std::filesystem::path runtime;  ///< canonical `<home>/runtimes/<id>`
  std::filesystem::path data;     ///< exactly `<home>/data/<id>`

  friend bool operator==(const Paths&, const Paths&) = default;
};

/// `[source]`: the service source tree.
struct Source {
  std::string kind;            ///< "working-tree" or "release"
  std::filesystem::path root;  ///< canonical source root

  friend bool operator==(const Source&, const Source&) = default;
};

/// `[mcp]`: how the MCP gateway is composed.
struct Mcp {
  std::string transport;                               ///< "stdio"
  std::optional<std::vector<std::string>> command;     ///< command line of the gateway
  std::optional<std::filesystem::path> executable;     ///< production: the MCP executable

  friend bool operator==(const Mcp&, const Mcp&) = default;
};

/// `[fuseki]`: the local catalogue store.
struct Fuseki {
  std::string bind;              ///< loopback IP address
  std::uint16_t port = 0;        ///< 1 to 65535 to validate
  std::string dataset;           ///< safe path identifier
  std::filesystem::path config;  ///< exactly `<runtime root>/fuseki/config`

  friend bool operator==(const Fuseki&, const Fuseki&) = default;
};

/// `[public_gateway]`: required table whose only key is optional.
struct PublicGateway {
  std::optional<std::string> bind;  ///< loopback IP address when given

  friend bool operator==(const PublicGateway&, const PublicGateway&) = default;
};

/// `[lifecycle]`: who owns the runtime's lifecycle.
struct Lifecycle {
  std::string owner;  ///< "vk-runtime"

  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

/// `[versions]`: runtime, semantic and release versions.
struct Versions {
  std::string semantic;                ///< semantic revision, not blank
  std::string runtime;                 ///< runtime version, not blank
  std::optional<std::string> release;  ///< production only

  friend bool operator==(const Versions&, const Versions&) = default;
};

/// `[installation]`: the installed composition of a production runtime.
struct Installation {
  std::filesystem::path root;         ///< installation root, equal to the source root
  std::filesystem::path environment;  ///< environment strictly below the root
  std::filesystem::path python;       ///< interpreter strictly below the environment

  friend bool operator==(const Installation&, const Installation&) = default;
};

/// `[instance]`: the installed instance of a production runtime.
struct Instance {
  std::filesystem::path marker;          ///< marker file directly below the installation root
  std::string state;                     ///< "ready"
  std::string plan_digest;               ///< "sha256:" digest, equal to the marker's
  std::string artifact_set_digest;       ///< "sha256:" digest, equal to the marker's
  std::string native_mcp_distribution;   ///< a name in the marker's inventory
  std::string native_mcp_version;        ///< that name's version in the inventory

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct RuntimeManifest;

/// The manifest document as read, before any rule about content is applied.
struct ManifestFile {
  Schema schema;                              ///< `[schema]`
  Runtime runtime;                            ///< `[runtime]`
  Paths paths;                                ///< `[paths]`
  Source source;                              ///< `[source]`
  std::map<std::string, std::string> tools;   ///< `[tools]`: tool name to version, any keys
  Mcp mcp;                                    ///< `[mcp]`
  Fuseki fuseki;                              ///< `[fuseki]`
  PublicGateway public_gateway;               ///< `[public_gateway]`, required even when empty
  Lifecycle lifecycle;                        ///< `[lifecycle]`
  Versions versions;                          ///< `[versions]`
  std::optional<Installation> installation;   ///< `[installation]`, production only
  std::optional<Instance> instance;           ///< `[instance]`, production only

  /// Reads the TOML text onto the records; unknown, missing, duplicate and
  /// mistyped keys fail with INVALID_RUNTIME_MANIFEST "invalid runtime
  /// manifest TOML: {detail}" (one line). Values are kept exactly as written.
  [[nodiscard]] static std::expected<ManifestFile, ServerError> parse(std::string_view text);

  /// Applies every manifest rule in its fixed order, given the canonical path
  /// the document was read from; the first broken rule is the error. Only
  /// reads the file system.
  [[nodiscard]] std::expected<RuntimeManifest, ServerError> validate(const std::filesystem::path& manifest_path) &&;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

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

  /// Finds the manifest through VELLUMARK_RUNTIME_MANIFEST (which must already
  /// be canonical), reads, parses and validates it.
  [[nodiscard]] static std::expected<RuntimeManifest, ServerError> from_environment();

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

/// Checks the production instance marker at `marker` (as written) against the
/// canonical installation root, environment and interpreter and the manifest's
/// instance fields. Reads only the marker file.
[[nodiscard]] std::expected<void, ServerError> validate_instance_marker(
    const std::filesystem::path& marker, const std::filesystem::path& installation_root,
    const std::filesystem::path& environment_root, const std::filesystem::path& python_executable,
    std::string_view plan_digest, std::string_view artifact_set_digest, std::string_view native_mcp_distribution,
    std::string_view native_mcp_version);

// ---------------------------------------------------------------------------
// Canonical path rules. Relations compare components: repeated separators
// count as one, a trailing separator is ignored, "." is dropped except as the
// first component of a relative path; nothing is resolved.

/// Nothing when `path` is absolute without ".." components; else
/// "{label} must be an absolute normalized path".
[[nodiscard]] std::expected<void, ServerError> require_normalized(std::string_view label,
                                                                  const std::filesystem::path& path);

/// The canonical form of an existing directory written canonically (no links
/// anywhere); else "{label} is invalid: {reason}" or "{label} must be a
/// canonical directory path".
[[nodiscard]] std::expected<std::filesystem::path, ServerError> canonical_directory(
    std::string_view label, const std::filesystem::path& path);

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

// ---------------------------------------------------------------------------
// Field format predicates (ASCII character classes).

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
