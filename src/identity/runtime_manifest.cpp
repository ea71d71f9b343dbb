// Manifest validation into a RuntimeManifest, and the start-up operations:
// discovery through the environment, the readiness gate and the hand-off of
// the service-layer locations.
#include "identity/runtime_manifest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/try.hpp"
#include "identity/file_system.hpp"
#include "identity/formats.hpp"
#include "identity/instance_marker.hpp"
#include "identity/paths.hpp"

namespace vk {
namespace {

ServerError ineligible(std::string message) {
  // Only the readiness gate uses this code; every other rule here reports through manifest_error.
  return ServerError(ServerErrorCode::StdioGatewayIneligible, std::move(message));
}

std::filesystem::path join_all(std::filesystem::path base, std::initializer_list<std::string_view> components) {
  // Applies join_path once per component, in order: home with {"runtimes", id} yields the runtime
  // directory that the layout expects.
  for (const std::string_view component : components) base = join_path(base, component);
  return base;
}

// The endpoint host of a loopback bind: dotted decimal for IPv4, "[::1]" for
// IPv6; nothing when `bind` is not a plain loopback IP address.
std::optional<std::string> loopback_host(const std::string& bind) {
  if (bind.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (::inet_pton(AF_INET, bind.c_str(), &v4) == 1) {
    const auto* octets = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (octets[0] != 127) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    // The host is rebuilt by inet_ntop rather than copied from `bind`, which gives the standard
    // text form of the parsed address.
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bind.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  return std::nullopt;
}

// The paths a profile resolves: python is set for both profiles, and the other three only by
// validate_production.
struct Resolved {
  std::filesystem::path python;
  std::optional<std::filesystem::path> installation_root;
  std::optional<std::filesystem::path> environment_root;
  std::optional<std::filesystem::path> mcp_executable;
};

std::expected<Resolved, ServerError> validate_production(const ManifestFile& manifest,
                                                         const std::filesystem::path& home,
                                                         const std::filesystem::path& source_root) {
  if (!manifest.installation) return std::unexpected(manifest_error("production installation table is required"));
  if (!manifest.instance) return std::unexpected(manifest_error("production instance table is required"));
  const Installation& installation = *manifest.installation;
  const Instance& instance = *manifest.instance;
  // A production instance must be in state "ready", built from a release and served over stdio
  // before any path is resolved.
  if (instance.state != "ready" || manifest.source.kind != "release" || manifest.mcp.transport != "stdio") {
    return std::unexpected(manifest_error("production installed composition is incomplete"));
  }
  auto installation_root = VK_TRY(canonical_directory("installation.root", installation.root));
  if (!same_path(source_root, installation_root)) {
    return std::unexpected(manifest_error("production source root must equal installation root"));
  }
  auto environment = VK_TRY(canonical_directory("installation.environment", installation.environment));
  // The environment must lie strictly inside the installation root, and neither root may sit at or
  // inside home; with home /h, an installation root of /h/opt is refused.
  if (!is_below(environment, installation_root) || below_or_equal(installation_root, home) ||
      below_or_equal(environment, home)) {
    return std::unexpected(manifest_error("installation and environment roots violate external-root containment"));
  }
  auto python = VK_TRY(canonical_file("installation.python", installation.python));
  if (!manifest.mcp.executable) return std::unexpected(manifest_error("production MCP executable is required"));
  auto mcp_executable = VK_TRY(canonical_file("mcp.executable", *manifest.mcp.executable));

  const auto& command = manifest.mcp.command;
  bool command_matches = false;
  // The command must be a single element whose resolved form is the same file as mcp.executable; a
  // command that fails to resolve, or one that carries arguments, leaves the match false.
  if (command && command->size() == 1) {
    const auto resolved = resolve_canonical(command->front());
    command_matches = resolved && same_path(*resolved, mcp_executable);
  }
  // is_below works by whole components, so the interpreter may be anywhere strictly inside the
  // environment, and the MCP executable anywhere strictly inside its bin directory.
  if (!is_below(python, environment) || !is_below(mcp_executable, join_path(environment, "bin")) || !command_matches) {
    return std::unexpected(
        manifest_error("installed Python and MCP must be canonical files below the target environment"));
  }
  const InstanceMarkerBinding binding{
      .installation_root = installation_root,
      .environment_root = environment,
      .python_executable = python,
      .plan_digest = instance.plan_digest,
      .artifact_set_digest = instance.artifact_set_digest,
      .native_mcp_distribution = instance.native_mcp_distribution,
      .native_mcp_version = instance.native_mcp_version,
  };
  // The marker is checked last, against the resolved roots and interpreter rather than the written
  // ones, together with the instance's digests and native MCP fields.
  VK_TRY(validate_instance_marker(instance.marker, binding));
  return Resolved{std::move(python), std::move(installation_root), std::move(environment), std::move(mcp_executable)};
}

std::expected<Resolved, ServerError> validate_development(const ManifestFile& manifest,
                                                          const std::filesystem::path& source_root) {
  // Installed tables belong to a production manifest; on the development path their presence is
  // refused rather than ignored.
  if (manifest.installation || manifest.instance) {
    return std::unexpected(manifest_error("development cannot contain installed fields"));
  }
  auto python =
      VK_TRY(canonical_file("development Python executable", join_all(source_root, {".venv", "bin", "python"})));
  return Resolved{std::move(python), std::nullopt, std::nullopt, std::nullopt};
}

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->native();
}

// The schema version, the semantic revision, and the runtime's id and kind.
std::expected<void, ServerError> validate_header(const ManifestFile& manifest) {
  // Only version 2 is accepted; an older or newer schema stops validation before any path is
  // touched.
  if (manifest.schema.version != 2) {
    return std::unexpected(
        manifest_error("runtime manifest schema version 2 is required; recreate/reprovision the runtime"));
  }
  if (is_blank(manifest.versions.semantic)) {
    return std::unexpected(manifest_error("semantic revision must not be empty"));
  }
  // The id and the kind must be the same string; the profile rules below branch on the id alone.
  if (manifest.runtime.id != manifest.runtime.kind) {
    return std::unexpected(manifest_error("runtime id and environment kind must agree"));
  }
  return {};
}

// The home and the runtime's root, canonical.
struct Layout {
  std::filesystem::path home;
  std::filesystem::path runtime_root;
};

// The canonical layout under the home: the manifest at
// <home>/runtimes/<id>/runtime.toml, the data root and the Fuseki config
// where that layout puts them.
std::expected<Layout, ServerError> validate_layout(const ManifestFile& manifest,
                                                   const std::filesystem::path& manifest_path) {
  // With home /h and id development, the runtime root must be /h/runtimes/development, the
  // manifest /h/runtimes/development/runtime.toml, the data root /h/data/development and the
  // config /h/runtimes/development/fuseki/config.
  const std::string& id = manifest.runtime.id;
  auto home = VK_TRY(canonical_directory("paths.home", manifest.paths.home));
  auto runtime_root = VK_TRY(canonical_directory("paths.runtime", manifest.paths.runtime));
  if (!same_path(runtime_root, join_all(home, {"runtimes", id})) ||
      !same_path(manifest_path, join_path(runtime_root, "runtime.toml"))) {
    return std::unexpected(manifest_error("manifest must be exactly <home>/runtimes/" + id + "/runtime.toml"));
  }
  // The data and config paths are only checked for form and compared by components, never
  // resolved, so they need not exist yet.
  VK_TRY(require_normalized("paths.data", manifest.paths.data));
  if (!same_path(manifest.paths.data, join_all(home, {"data", id}))) {
    return std::unexpected(manifest_error("data root does not match the canonical runtime layout"));
  }
  VK_TRY(require_normalized("fuseki.config", manifest.fuseki.config));
  if (!same_path(manifest.fuseki.config, join_all(runtime_root, {"fuseki", "config"}))) {
    return std::unexpected(manifest_error("Fuseki config does not match the canonical runtime layout"));
  }
  return Layout{std::move(home), std::move(runtime_root)};
}

std::expected<void, ServerError> validate_tools(const std::map<std::string, std::string>& tools) {
  // A map holds each key once, so size 2 with both keys present means no other tool is listed; a
  // blank name or version fails the whole table.
  const bool tools_valid = tools.size() == 2 && tools.contains("fuseki") && tools.contains("java") &&
                           std::none_of(tools.begin(), tools.end(), [](const auto& entry) {
                             return is_blank(entry.first) || is_blank(entry.second);
                           });
  if (!tools_valid) {
    return std::unexpected(manifest_error("tools must contain exactly non-empty fuseki and java versions"));
  }
  return {};
}

// Fuseki's bind, port and dataset; returns the host of the bind.
std::expected<std::string, ServerError> validate_fuseki(const Fuseki& fuseki) {
  auto host = loopback_host(fuseki.bind);
  if (!host) return std::unexpected(manifest_error("Fuseki bind must be a loopback IP address"));
  // Port 0 is refused; the bind is checked first, so a bad bind is the error reported even when
  // the port is bad as well.
  if (fuseki.port == 0) return std::unexpected(manifest_error("Fuseki port must be from 1 to 65535"));
  if (!safe_dataset(fuseki.dataset)) {
    return std::unexpected(manifest_error("Fuseki dataset must be a safe path identifier"));
  }
  return std::move(*host);
}

// The public gateway's bind, when it has one; returns its host.
std::expected<std::optional<std::string>, ServerError> validate_public_gateway(const PublicGateway& gateway) {
  std::optional<std::string> host;
  // A gateway without a bind is valid and yields no host; only a bind that is present must be
  // loopback.
  if (gateway.bind) {
    host = loopback_host(*gateway.bind);
    if (!host) return std::unexpected(manifest_error("public gateway bind must be a loopback IP address"));
  }
  return host;
}

}  // namespace

std::expected<void, ServerError> validate_runtime_rules(const ManifestFile& manifest) {
  const std::string& id = manifest.runtime.id;
  // Any id other than the two profiles is refused here; both profiles need owner "vk-runtime" and
  // stdio, and only production may carry a release version.
  if (id == "production") {
    if (!manifest.versions.release) return std::unexpected(manifest_error("production requires a release version"));
    if (manifest.source.kind != "release" || manifest.lifecycle.owner != "vk-runtime" ||
        manifest.mcp.transport != "stdio") {
      return std::unexpected(manifest_error("production requires its external installed composition"));
    }
  } else if (id == "development") {
    if (manifest.source.kind != "working-tree" || manifest.lifecycle.owner != "vk-runtime" ||
        manifest.versions.release || manifest.mcp.transport != "stdio") {
      return std::unexpected(manifest_error("development requires a vk-runtime working tree and no release version"));
    }
  } else {
    return std::unexpected(manifest_error("runtime id must be development or production"));
  }
  // The runtime version is checked only after the profile rules pass, so a bad profile is the
  // error reported first.
  return require_text("runtime version", manifest.versions.runtime);
}

std::expected<void, ServerError> validate_transport(const Mcp& mcp) {
  // The command must exist and hold at least one element, none of them blank; validate_production
  // further requires exactly one element for production.
  const bool valid = mcp.transport == "stdio" && mcp.command && !mcp.command->empty() &&
                     std::none_of(mcp.command->begin(), mcp.command->end(),
                                  [](const std::string& element) { return is_blank(element); });
  if (!valid) return std::unexpected(manifest_error("invalid MCP transport composition"));
  return {};
}

// Rvalue-qualified because members are moved into the result: call it as
// std::move(file).validate(path), after which the moved members must not be relied on.
std::expected<RuntimeManifest, ServerError> ManifestFile::validate(const std::filesystem::path& manifest_path) && {
  VK_TRY(validate_header(*this));
  auto [home, runtime_root] = VK_TRY(validate_layout(*this, manifest_path));
  auto source_root = VK_TRY(canonical_directory("source.root", source.root));

  // Any id other than "production" takes the development path here; ids outside the two profiles
  // are refused afterwards by validate_runtime_rules.
  Resolved resolved = VK_TRY(runtime.id == "production" ? validate_production(*this, home, source_root)
                                                        : validate_development(*this, source_root));

  VK_TRY(validate_runtime_rules(*this));
  VK_TRY(validate_transport(mcp));
  VK_TRY(validate_tools(tools));
  const auto host = VK_TRY(validate_fuseki(fuseki));
  auto gateway_host = VK_TRY(validate_public_gateway(public_gateway));
  auto identity =
      VK_TRY(RuntimeIdentity::create(runtime.id, runtime.kind, versions.runtime, versions.release, versions.semantic));
  std::string endpoint = "http://" + host + ":" + std::to_string(fuseki.port) + "/" + fuseki.dataset + "/query";

  return RuntimeManifest{
      std::move(identity),
      RuntimeComposition{std::move(source_root), std::move(resolved.python), std::move(resolved.installation_root),
                         std::move(resolved.environment_root), std::move(resolved.mcp_executable), std::move(endpoint)},
      std::move(runtime.id),
      std::move(runtime.kind),
      std::move(source.kind),
      std::move(mcp.transport),
      std::move(runtime_root),
      std::move(versions.release),
      std::move(gateway_host),
  };
}

std::expected<Json, ServerError> RuntimeComposition::to_json() const {
  // Each of the six keys is always written; an absent optional becomes null, and a single path
  // that is not valid UTF-8 fails the whole conversion.
  const auto text = [](const std::optional<std::string>& value) -> std::expected<Json, ServerError> {
    if (!value) return Json(nullptr);
    if (!is_valid_utf8(*value)) return std::unexpected(manifest_error("path contains invalid UTF-8 characters"));
    return Json(*value);
  };
  Json out = Json::object();
  out["environment_root"] = VK_TRY(text(path_text(environment_root)));
  out["fuseki_query_endpoint"] = VK_TRY(text(fuseki_query_endpoint));
  out["installation_root"] = VK_TRY(text(path_text(installation_root)));
  out["mcp_executable"] = VK_TRY(text(path_text(mcp_executable)));
  out["python_executable"] = VK_TRY(text(python_executable.native()));
  out["source_root"] = VK_TRY(text(source_root.native()));
  return out;
}

std::expected<RuntimeManifest, ServerError> RuntimeManifest::from_pointer(
    std::optional<std::string_view> pointer_text) {
  if (!pointer_text) {
    return std::unexpected(
        manifest_error(std::string("required environment variable ") + kRuntimeManifestVariable + " is not set"));
  }
  const std::filesystem::path pointer(*pointer_text);
  // require_normalized's own message is replaced, so the error names the pointer rather than a
  // manifest field.
  if (!require_normalized("runtime manifest pointer", pointer)) {
    return std::unexpected(manifest_error("runtime manifest pointer must be an absolute normalized path"));
  }
  auto canonical = resolve_canonical(pointer);
  if (!canonical) {
    return std::unexpected(manifest_error("cannot resolve runtime manifest '" +
                                          escape_control_characters(utf8_lossy(pointer.native())) +
                                          "': " + canonical.error()));
  }
  // The pointer must already match its resolved form, so any spelling that resolution changes is
  // refused instead of followed.
  if (!same_path(*canonical, pointer)) {
    return std::unexpected(manifest_error("runtime manifest pointer must already be canonical"));
  }
  const auto text = read_utf8_file(*canonical);
  if (!text) return std::unexpected(manifest_error("cannot read runtime manifest: " + text.error()));
  auto file = VK_TRY(ManifestFile::parse(*text));
  // Validation receives the canonical path, which validate_layout compares with
  // <runtime_root>/runtime.toml.
  return std::move(file).validate(*canonical);
}

std::expected<void, ServerError> RuntimeManifest::require_ready_stdio_gateway() const {
  // Ids outside the two profiles fail first, with their own message, before eligibility is
  // weighed.
  if (runtime_id != "development" && runtime_id != "production") {
    return std::unexpected(ineligible("production composition is not executable"));
  }
  const bool production = runtime_id == "production";
  // Production needs a release source and a release version, development needs no release version;
  // both need the kind equal to the id and stdio transport.
  const bool eligible =
      environment_kind == runtime_id && mcp_transport == "stdio" &&
      (production ? source_kind == "release" && release_version.has_value() : !release_version.has_value());
  if (!eligible) return std::unexpected(ineligible("runtime manifest is not eligible for the stdio gateway"));

  // Readiness is read from <runtime_root>/state/identity.json; a file that read_utf8_file cannot
  // return gives the same refusal as a missing one.
  const auto text = read_utf8_file(join_all(runtime_root, {"state", "identity.json"}));
  if (!text) return std::unexpected(ineligible("runtime readiness identity is absent"));
  // Written by tools: a member named twice is refused, never read either way.
  // The refusal is the same whatever the parser found: tools and operators
  // match its text.
  const auto declared = parse_json(*text, {.reject_duplicate_members = true});
  if (!declared) return std::unexpected(ineligible("runtime readiness identity is invalid"));
  // The parsed document is compared as a value with the identity's JSON form, not as text.
  if (*declared != identity.to_json()) {
    return std::unexpected(ineligible("runtime readiness identity does not match the manifest"));
  }
  return {};
}

void RuntimeManifest::configure_semantic_authority_environment() const {
  // The values are canonical paths and an endpoint built from checked parts,
  // so none holds a NUL byte and setenv cannot refuse them. setenv replaces
  // only the first entry of a name; an inherited environment may hold a name
  // twice, and children (shells among them) would then see the stale later
  // entry. unsetenv removes every entry of the name first.
  const auto hand_over = [](const char* name, const char* value) {
    ::unsetenv(name);
    ::setenv(name, value, 1);
  };
  // Only these three values are exported; the gateway host, the runtime root and the installation
  // paths stay inside the manifest.
  hand_over(kFusekiQueryEndpointVariable, composition.fuseki_query_endpoint.c_str());
  hand_over(kRuntimeSourceRootVariable, composition.source_root.c_str());
  hand_over(kPythonExecutableVariable, composition.python_executable.c_str());
}

}  // namespace vk
