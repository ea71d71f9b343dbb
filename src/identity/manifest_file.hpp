// The runtime manifest document: the TOML text that describes a provisioned
// runtime, read field by field onto plain records exactly as written. The
// rules about content are applied by ManifestFile::validate, whose result,
// RuntimeManifest, is declared in identity/runtime_manifest.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vk {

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

/// An INVALID_RUNTIME_MANIFEST error with `message`: how every manifest rule
/// and the reader report a broken manifest.
[[nodiscard]] ServerError manifest_error(std::string message);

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

}  // namespace vk
