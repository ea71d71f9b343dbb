// Temporary runtime layouts for the manifest tests: real directories and
// files below a fresh temporary directory, and valid development and
// production manifests describing them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "identity/manifest_file.hpp"

namespace vk {
/// Shows errors as their report line in test failures.
inline void PrintTo(const ServerError& error, std::ostream* out) { *out << error.to_string(); }
}  // namespace vk

namespace vk::testing_support {

namespace fs = std::filesystem;

/// A fresh canonical temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer pattern.data()
  // gives. fs::canonical then resolves any symlink in the temporary directory's own path, so paths
  // built from path_ contain no link the tests did not make.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vk-manifest-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made);
  }
  // The error_code overload keeps the destructor from throwing, and a failed cleanup is ignored.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are deleted because each copy would remove the same directory on destruction.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Writes `content` to `path`, creating its parent directories.
inline void write_file(const fs::path& path, std::string_view content) {
  // Truncating binary output leaves the file holding exactly content, replacing any earlier text.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Three distinct digests in "sha256:" plus 64 hex characters form, so a test can tell which field
// a digest came from.
inline const std::string kDigestA = "sha256:" + std::string(64, 'a');
inline const std::string kDigestB = "sha256:" + std::string(64, 'b');
inline const std::string kDigestC = "sha256:" + std::string(64, 'c');

/// A valid development runtime below `root`: home, runtime directory, source
/// tree with `.venv/bin/python`, and the manifest record describing them.
struct DevRuntime {
  fs::path root;
  fs::path home;
  fs::path runtime;
  fs::path source;
  fs::path manifest_path;
  ManifestFile manifest;

  // Only the runtime directory and an empty .venv/bin/python are created. The data and fuseki
  // config paths are written into the manifest but not created on disk. id fills both runtime
  // fields and names the runtime and data directories.
  explicit DevRuntime(const fs::path& temp, std::string id = "development") : root(temp) {
    home = root / "home";
    runtime = home / "runtimes" / id;
    source = root / "source";
    manifest_path = runtime / "runtime.toml";
    fs::create_directories(runtime);
    write_file(source / ".venv" / "bin" / "python", "");
    manifest.schema.version = 2;
    manifest.runtime = {id, id};
    manifest.paths = {home, runtime, home / "data" / id};
    manifest.source = {"working-tree", source};
    manifest.tools = {{"fuseki", "5.1.0"}, {"java", "17"}};
    // The third field stays unset here, so to_toml writes no executable key. ProdRuntime sets it
    // to the MCP executable path.
    manifest.mcp = {"stdio", std::vector<std::string>{"vk-service-mcp-server"}, std::nullopt};
    manifest.fuseki = {"127.0.0.1", 3030, "services", runtime / "fuseki" / "config"};
    // Empty gateway settings make to_toml write a bare [public_gateway] table.
    manifest.public_gateway = {};
    manifest.lifecycle = {"vk-runtime"};
    // With no release version, to_toml leaves the release key out.
    manifest.versions = {"rev-1", "0.1.0", std::nullopt};
  }
};

/// A valid production runtime below `root`: home, and outside it an
/// installation root with environment, interpreter, MCP executable, instance
/// marker (v2) and recovery manifest.
struct ProdRuntime {
  fs::path root;
  fs::path home;
  fs::path runtime;
  fs::path install;
  fs::path env;
  fs::path python;
  fs::path mcp;
  fs::path marker;
  fs::path recovery;
  fs::path manifest_path;
  ManifestFile manifest;
  Json marker_json;

  // The installation root sits beside home, not inside it. The interpreter and MCP executable are
  // empty files, and the recovery manifest holds "{}".
  explicit ProdRuntime(const fs::path& temp) : root(temp) {
    home = root / "home";
    runtime = home / "runtimes" / "production";
    install = root / "install";
    env = install / "env";
    python = env / "bin" / "python";
    mcp = env / "bin" / "vk-service-mcp-server";
    marker = install / "instance.json";
    recovery = install / "state" / "minimum-service-plane" / "recovery-manifest.json";
    manifest_path = runtime / "runtime.toml";
    fs::create_directories(runtime);
    write_file(python, "");
    write_file(mcp, "");
    write_file(recovery, "{}");
    // The fixed JSON puts kDigestC into four digest fields. It is dereferenced without a check, so
    // the literal must stay valid JSON. Fields that depend on the temporary paths are set below.
    marker_json = *parse_json(R"({
      "schema": "vk.bootstrap.instance-marker.v2",
      "instance_id": "vk-prod-1",
      "installed_distributions": [
        {"name": "alpha", "version": "1.0"},
        {"name": "vk-service-mcp-server", "version": "0.1.0"}
      ],
      "profile": "vk:minimum",
      "profile_digest": ")" + kDigestC +
                              R"(",
      "catalog_digest": ")" + kDigestC +
                              R"(",
      "selection_digest": ")" +
                              kDigestC + R"(",
      "recovery_manifest_digest": ")" +
                              kDigestC + R"("
    })");
    marker_json["installation_root"] = install.string();
    marker_json["environment_root"] = env.string();
    marker_json["python_executable"] = python.string();
    // These two digests equal those in manifest.instance, so a test can break their agreement by
    // editing only marker_json and calling write_marker.
    marker_json["plan_digest"] = kDigestA;
    marker_json["artifact_set_digest"] = kDigestB;
    marker_json["recovery_manifest_path"] = recovery.string();
    // The file mirrors marker_json only as of this call, so any later edit needs write_marker
    // again.
    write_marker();

    manifest.schema.version = 2;
    manifest.runtime = {"production", "production"};
    manifest.paths = {home, runtime, home / "data" / "production"};
    manifest.source = {"release", install};
    manifest.tools = {{"fuseki", "5.1.0"}, {"java", "17"}};
    // The command is the absolute executable path and the executable field repeats it.
    manifest.mcp = {"stdio", std::vector<std::string>{mcp.string()}, mcp};
    manifest.fuseki = {"127.0.0.1", 3030, "services", runtime / "fuseki" / "config"};
    manifest.public_gateway = {"127.0.0.1"};
    manifest.lifecycle = {"vk-runtime"};
    manifest.versions = {"rev-1", "0.1.0", "2024.1"};
    manifest.installation = Installation{install, env, python};
    // The digests mirror the marker, and the distribution name and version match an entry in its
    // installed_distributions list.
    manifest.instance = Instance{marker, "ready", kDigestA, kDigestB, "vk-service-mcp-server", "0.1.0"};
  }

  /// Rewrites the marker file from `marker_json`.
  void write_marker() const { write_file(marker, to_json_text(marker_json)); }
};

/// `text` as a TOML basic string.
inline std::string toml_string(const std::string& text) { return to_json_text(Json(text)); }

/// The TOML document of `manifest`, written with standard tables.
inline std::string to_toml(const ManifestFile& m) {
  // Builds the document by concatenation in fixed table order. Every value goes through
  // toml_string, and an unset optional drops its key instead of writing an empty value.
  std::string out;
  // key is written raw, so any key needing quotes must be quoted by the caller.
  const auto line = [&](std::string_view key, const std::string& value) {
    out += std::string(key) + " = " + toml_string(value) + "\n";
  };
  out += "[schema]\nversion = " + std::to_string(m.schema.version) + "\n";
  out += "[runtime]\n";
  line("id", m.runtime.id);
  line("kind", m.runtime.kind);
  out += "[paths]\n";
  line("home", m.paths.home.string());
  line("runtime", m.paths.runtime.string());
  line("data", m.paths.data.string());
  out += "[source]\n";
  line("kind", m.source.kind);
  line("root", m.source.root.string());
  out += "[tools]\n";
  // Tool names are quoted first, giving lines like "fuseki" = "5.1.0".
  for (const auto& [key, value] : m.tools) line(toml_string(key), value);
  out += "[mcp]\n";
  line("transport", m.mcp.transport);
  if (m.mcp.command) {
    out += "command = [";
    // A separator goes before every element but the first, e.g. command =
    // ["vk-service-mcp-server"].
    for (std::size_t i = 0; i < m.mcp.command->size(); ++i) out += (i ? ", " : "") + toml_string((*m.mcp.command)[i]);
    out += "]\n";
  }
  if (m.mcp.executable) line("executable", m.mcp.executable->string());
  out += "[fuseki]\n";
  line("bind", m.fuseki.bind);
  // The port is a bare TOML integer, not a string.
  out += "port = " + std::to_string(m.fuseki.port) + "\n";
  line("dataset", m.fuseki.dataset);
  line("config", m.fuseki.config.string());
  out += "[public_gateway]\n";
  if (m.public_gateway.bind) line("bind", *m.public_gateway.bind);
  out += "[lifecycle]\n";
  line("owner", m.lifecycle.owner);
  out += "[versions]\n";
  line("semantic", m.versions.semantic);
  line("runtime", m.versions.runtime);
  if (m.versions.release) line("release", *m.versions.release);
  // Only a manifest with installation or instance data, as ProdRuntime builds, gets these tables.
  if (m.installation) {
    out += "[installation]\n";
    line("root", m.installation->root.string());
    line("environment", m.installation->environment.string());
    line("python", m.installation->python.string());
  }
  if (m.instance) {
    out += "[instance]\n";
    line("marker", m.instance->marker.string());
    line("state", m.instance->state);
    line("plan_digest", m.instance->plan_digest);
    line("artifact_set_digest", m.instance->artifact_set_digest);
    line("native_mcp_distribution", m.instance->native_mcp_distribution);
    line("native_mcp_version", m.instance->native_mcp_version);
  }
  return out;
}

/// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The previous value, if any, is saved before the change, and a null value unsets the variable.
  // Only the name pointer is kept, so the caller's string must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none before.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vk::testing_support
