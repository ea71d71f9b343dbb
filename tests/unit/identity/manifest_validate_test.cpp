/*
 * Tests ManifestFile::validate, which turns a parsed manifest into a RuntimeManifest after
 * checking it against the files on disk. DevRuntime and ProdRuntime each build a complete layout
 * in a temporary directory, with a manifest that validates as built. Each case edits the layout or
 * the manifest, and expect_failures compares the first error's code and text. Rows follow
 * validation order, and several break two rules at once to pin which check runs first. Other tests
 * cover the record produced on success, the loopback rules for both binds, and
 * RuntimeComposition::to_json refusing a path that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "identity/runtime_manifest.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

using testing_support::DevRuntime;
using testing_support::ProdRuntime;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr auto kManifest = ServerErrorCode::InvalidRuntimeManifest;
// In these tables only the blank release version fails with the identity code; every other row
// uses the manifest code.
constexpr auto kIdentity = ServerErrorCode::InvalidRuntimeIdentity;

// code defaults to kManifest, so only rows that fail with another code need to name it.
template <class Layout>
struct Case {
  std::string name;
  std::function<void(Layout&)> change;
  std::string message;
  ServerErrorCode code = kManifest;
};

template <class Layout>
void expect_failures(std::initializer_list<Case<Layout>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Layout layout(dir.path());
    c.change(layout);
    // The manifest is moved into validate, so each row builds a new layout. The path passed is the
    // fixture's manifest_path, which rows may change to test the location rule.
    const auto result = std::move(layout.manifest).validate(layout.manifest_path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError(c.code, c.message));
  }
}

TEST(ManifestValidate, DevelopmentManifestBecomesTheRuntimeManifest) {
  TempDir dir;
  DevRuntime d(dir.path());
  const auto manifest = std::move(d.manifest).validate(d.manifest_path);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  // value() throws if create fails, which ends the test with an error rather than a failed
  // expectation.
  EXPECT_EQ(manifest->identity, RuntimeIdentity::create("development", "development", "0.1.0", {}, "rev-1").value());
  EXPECT_EQ(manifest->runtime_id, "development");
  EXPECT_EQ(manifest->environment_kind, "development");
  EXPECT_EQ(manifest->source_kind, "working-tree");
  EXPECT_EQ(manifest->mcp_transport, "stdio");
  EXPECT_EQ(manifest->runtime_root, d.runtime);
  EXPECT_FALSE(manifest->release_version.has_value());
  EXPECT_EQ(to_json_text(manifest->composition.to_json().value()),
            R"({"environment_root":null,"fuseki_query_endpoint":"http://127.0.0.1:3030/services/query",)"
            R"("installation_root":null,"mcp_executable":null,"python_executable":")" +
                (d.source / ".venv/bin/python").string() + R"(","source_root":")" + d.source.string() + R"("})");
}

TEST(ManifestValidate, ProductionManifestBecomesTheRuntimeManifest) {
  TempDir dir;
  ProdRuntime p(dir.path());
  // A command that reaches the executable through a link is resolved first.
  fs::create_symlink(p.mcp, p.root / "mcp-link");
  p.manifest.mcp.command = std::vector<std::string>{(p.root / "mcp-link").string()};
  const auto manifest = std::move(p.manifest).validate(p.manifest_path);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(manifest->release_version, "2024.1");
  EXPECT_EQ(manifest->identity.release_version(), "2024.1");
  // Order: source root, Python, installation root, environment root, MCP executable, query
  // endpoint. In production the source root equals the installation root, so p.install appears
  // twice.
  const RuntimeComposition expected{p.install, p.python, p.install,
                                    p.env,     p.mcp,    "http://127.0.0.1:3030/services/query"};
  EXPECT_EQ(manifest->composition, expected);
  const Json json = manifest->composition.to_json().value();
  // All six members are written in production; the development record above has three of them
  // null.
  EXPECT_EQ(json.size(), 6u);
  EXPECT_EQ(json["mcp_executable"], p.mcp.string());
}

TEST(ManifestValidate, BindsMustBeLoopbackAndTheHostIsWrittenFromTheAddress) {
  // The accepted IPv4 addresses span the 127/8 range. Every IPv6 spelling of ::1 is written as the
  // compressed, bracketed [::1] in the URL.
  const std::pair<std::string, std::string> accepted[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"},   {"127.255.0.9", "127.255.0.9"},
      {"::1", "[::1]"},           {"0:0:0:0:0:0:0:1", "[::1]"}, {"0000:0000:0000:0000:0000:0000:0000:0001", "[::1]"},
  };
  for (const auto& [bind, host] : accepted) {
    TempDir dir;
    DevRuntime d(dir.path());
    d.manifest.fuseki.bind = bind;
    // Dataset x_ and port 65535 confirm that the upper port limit and an underscore are accepted
    // while building the URL.
    d.manifest.fuseki.dataset = "x_";
    d.manifest.fuseki.port = 65535;
    d.manifest.public_gateway.bind = bind;
    const auto manifest = std::move(d.manifest).validate(d.manifest_path);
    ASSERT_TRUE(manifest.has_value()) << bind << ": " << manifest.error().message;
    EXPECT_EQ(manifest->composition.fuseki_query_endpoint, "http://" + host + ":65535/x_/query");
  }
  for (const char* bind : {"localhost", "0.0.0.0", "::", "::ffff:127.0.0.1", "::127.0.0.1", "10.0.0.1", "[::1]",
                           "::1%lo", "127.1", "127.0.0.01", " 127.0.0.1", ""}) {
    TempDir dir;
    DevRuntime fuseki(dir.path());
    fuseki.manifest.fuseki.bind = bind;
    auto result = std::move(fuseki.manifest).validate(fuseki.manifest_path);
    ASSERT_FALSE(result.has_value()) << bind;
    EXPECT_EQ(result.error().message, "Fuseki bind must be a loopback IP address") << bind;

    // A second fixture over the same directory changes only the gateway bind, so its message is
    // the one reported.
    DevRuntime gateway(dir.path());
    gateway.manifest.public_gateway.bind = bind;
    result = std::move(gateway.manifest).validate(gateway.manifest_path);
    ASSERT_FALSE(result.has_value()) << bind;
    EXPECT_EQ(result.error().message, "public gateway bind must be a loopback IP address") << bind;
  }
}

// A change to any check's message or position in the order moves these rows. An empty but present
// release version already breaks the development rule. An http transport is caught by that same
// combined rule before the transport check runs.
TEST(ManifestValidate, DevelopmentRulesInOrder) {
  expect_failures<DevRuntime>({
      {"schema 1 with everything else wrong",
       [](DevRuntime& d) {
         // An empty record with schema 1 reports only the schema, so the version check precedes
         // every other rule.
         d.manifest = ManifestFile{};
         d.manifest.schema.version = 1;
       },
       "runtime manifest schema version 2 is required; recreate/reprovision the runtime"},
      {"blank semantic revision and mismatched kind",
       [](DevRuntime& d) {
         // An em space counts as blank, and the semantic check runs before the id and kind
         // agreement check.
         d.manifest.versions.semantic = "\u2003";
         d.manifest.runtime.kind = "production";
       },
       "semantic revision must not be empty"},
      {"kind differs", [](DevRuntime& d) { d.manifest.runtime.id = "production"; },
       "runtime id and environment kind must agree"},
      {"relative home", [](DevRuntime& d) { d.manifest.paths.home = "home"; },
       "paths.home must be an absolute normalized path"},
      {"missing home", [](DevRuntime& d) { d.manifest.paths.home = d.root / "nowhere"; },
       "paths.home is invalid: No such file or directory (os error 2)"},
      {"home through a link",
       [](DevRuntime& d) {
         // home exists through the link, so the existence check passes and the canonical-path rule
         // refuses it.
         fs::create_directory_symlink(d.home, d.root / "home-link");
         d.manifest.paths.home = d.root / "home-link";
       },
       "paths.home must be a canonical directory path"},
      {"runtime directory is a file",
       [](DevRuntime& d) {
         write_file(d.root / "file", "");
         d.manifest.paths.runtime = d.root / "file";
       },
       "paths.runtime must be a canonical directory path"},
      {"runtime directory of another id",
       [](DevRuntime& d) {
         // A real directory for another id passes the directory rule but not the layout rule,
         // whose message names the one accepted manifest location.
         fs::create_directories(d.home / "runtimes" / "other");
         d.manifest.paths.runtime = d.home / "runtimes" / "other";
       },
       "manifest must be exactly <home>/runtimes/development/runtime.toml"},
      {"manifest read from elsewhere", [](DevRuntime& d) { d.manifest_path = d.root / "runtime.toml"; },
       "manifest must be exactly <home>/runtimes/development/runtime.toml"},
      {"relative data root", [](DevRuntime& d) { d.manifest.paths.data = "data/development"; },
       "paths.data must be an absolute normalized path"},
      {"data root through a link to the same place",
       [](DevRuntime& d) {
         // The data root reaches the right directory through a link and is still refused. The
         // layout comparison is on the path as written.
         fs::create_directory_symlink(d.home, d.root / "home-link");
         d.manifest.paths.data = d.root / "home-link" / "data" / "development";
       },
       "data root does not match the canonical runtime layout"},
      {"data root of another id", [](DevRuntime& d) { d.manifest.paths.data = d.home / "data" / "production"; },
       "data root does not match the canonical runtime layout"},
      {"config with a parent reference",
       [](DevRuntime& d) { d.manifest.fuseki.config = d.runtime / "fuseki" / ".." / "fuseki" / "config"; },
       "fuseki.config must be an absolute normalized path"},
      {"config elsewhere", [](DevRuntime& d) { d.manifest.fuseki.config = d.runtime / "config"; },
       "Fuseki config does not match the canonical runtime layout"},
      {"missing source root", [](DevRuntime& d) { d.manifest.source.root = d.root / "gone"; },
       "source.root is invalid: No such file or directory (os error 2)"},
      {"installed fields", [](DevRuntime& d) { d.manifest.instance = Instance{}; },
       "development cannot contain installed fields"},
      {"interpreter is a link",
       [](DevRuntime& d) {
         // The interpreter becomes a relative link to python3 beside it, so the file exists but is
         // not canonical.
         const fs::path python = d.source / ".venv" / "bin" / "python";
         fs::rename(python, d.source / ".venv" / "bin" / "python3");
         fs::create_symlink("python3", python);
       },
       "development Python executable must be a canonical regular file"},
      {"interpreter missing", [](DevRuntime& d) { fs::remove(d.source / ".venv" / "bin" / "python"); },
       "development Python executable is invalid: No such file or directory (os error 2)"},
      {"release source kind", [](DevRuntime& d) { d.manifest.source.kind = "release"; },
       "development requires a vk-runtime working tree and no release version"},
      {"release version", [](DevRuntime& d) { d.manifest.versions.release = ""; },
       "development requires a vk-runtime working tree and no release version"},
      {"other owner", [](DevRuntime& d) { d.manifest.lifecycle.owner = "systemd"; },
       "development requires a vk-runtime working tree and no release version"},
      {"other transport before the transport rule", [](DevRuntime& d) { d.manifest.mcp.transport = "http"; },
       "development requires a vk-runtime working tree and no release version"},
      {"blank runtime version", [](DevRuntime& d) { d.manifest.versions.runtime = " "; },
       "runtime version must not be empty"},
      {"no command", [](DevRuntime& d) { d.manifest.mcp.command.reset(); }, "invalid MCP transport composition"},
      {"empty command", [](DevRuntime& d) { d.manifest.mcp.command = std::vector<std::string>{}; },
       "invalid MCP transport composition"},
      {"blank command element", [](DevRuntime& d) { d.manifest.mcp.command->push_back("\t"); },
       "invalid MCP transport composition"},
      {"third tool", [](DevRuntime& d) { d.manifest.tools["python"] = "3"; },
       "tools must contain exactly non-empty fuseki and java versions"},
      {"capital Java",
       [](DevRuntime& d) {
         // Tool names are case-sensitive: Java in place of java breaks the exactly-fuseki-and-java
         // rule.
         d.manifest.tools.erase("java");
         d.manifest.tools["Java"] = "17";
       },
       "tools must contain exactly non-empty fuseki and java versions"},
      {"blank tool version", [](DevRuntime& d) { d.manifest.tools["java"] = "  "; },
       "tools must contain exactly non-empty fuseki and java versions"},
      {"tools before the bind",
       [](DevRuntime& d) {
         // No tools and a host-name bind together: the tools rule is reported, so it precedes the
         // bind rule.
         d.manifest.tools.clear();
         d.manifest.fuseki.bind = "localhost";
       },
       "tools must contain exactly non-empty fuseki and java versions"},
      {"port 0", [](DevRuntime& d) { d.manifest.fuseki.port = 0; }, "Fuseki port must be from 1 to 65535"},
      {"port before dataset",
       [](DevRuntime& d) {
         // Port 0 together with an empty dataset reports the port, which is checked first.
         d.manifest.fuseki.port = 0;
         d.manifest.fuseki.dataset = "";
       },
       "Fuseki port must be from 1 to 65535"},
      {"empty dataset", [](DevRuntime& d) { d.manifest.fuseki.dataset = ""; },
       "Fuseki dataset must be a safe path identifier"},
      {"leading hyphen", [](DevRuntime& d) { d.manifest.fuseki.dataset = "-services"; },
       "Fuseki dataset must be a safe path identifier"},
      {"inner space", [](DevRuntime& d) { d.manifest.fuseki.dataset = "my services"; },
       "Fuseki dataset must be a safe path identifier"},
      {"slash", [](DevRuntime& d) { d.manifest.fuseki.dataset = "a/b"; },
       "Fuseki dataset must be a safe path identifier"},
  });
}

// Only development and production are accepted ids. An id such as staging fails the id rule. With
// an installation table it fails the installed-fields rule first, so other ids are checked along
// the development path.
TEST(ManifestValidate, UnknownRuntimeIdTakesTheDevelopmentBranch) {
  expect_failures<DevRuntime>({
      {"staging", [](DevRuntime& d) { d = DevRuntime(d.root, "staging"); },
       "runtime id must be development or production"},
      {"staging with an installation",
       [](DevRuntime& d) {
         // Replaces the whole fixture with one built for id staging in the same root.
         d = DevRuntime(d.root, "staging");
         d.manifest.installation = Installation{};
       },
       "development cannot contain installed fields"},
  });
}

// Production order: required tables, then ready state and release source, canonical roots,
// containment, the Python and MCP file checks, the command, the marker, and finally the release
// version and owner.
TEST(ManifestValidate, ProductionRulesInOrder) {
  expect_failures<ProdRuntime>({
      {"no installation table", [](ProdRuntime& p) { p.manifest.installation.reset(); },
       "production installation table is required"},
      {"no instance table", [](ProdRuntime& p) { p.manifest.instance.reset(); },
       "production instance table is required"},
      {"instance not ready", [](ProdRuntime& p) { p.manifest.instance->state = "installing"; },
       "production installed composition is incomplete"},
      {"working-tree source", [](ProdRuntime& p) { p.manifest.source.kind = "working-tree"; },
       "production installed composition is incomplete"},
      {"installation root through a link",
       [](ProdRuntime& p) {
         // The link leads to the real installation root, so the target is valid but the path is
         // not canonical.
         fs::create_directory_symlink(p.install, p.root / "install-link");
         p.manifest.installation->root = p.root / "install-link";
       },
       "installation.root must be a canonical directory path"},
      {"source root differs",
       [](ProdRuntime& p) {
         fs::create_directory(p.root / "src");
         p.manifest.source.root = p.root / "src";
       },
       "production source root must equal installation root"},
      {"missing environment", [](ProdRuntime& p) { p.manifest.installation->environment = p.install / "venv"; },
       "installation.environment is invalid: No such file or directory (os error 2)"},
      {"environment equals installation root", [](ProdRuntime& p) { p.manifest.installation->environment = p.install; },
       "installation and environment roots violate external-root containment"},
      {"installation root inside home",
       [](ProdRuntime& p) {
         // Installation, environment and source move inside home and exist as canonical
         // directories. The Python file is never created, but containment is checked before the
         // Python file rule, so it is the failure reported.
         const fs::path inside = p.home / "install";
         fs::create_directories(inside / "env");
         p.manifest.source.root = inside;
         p.manifest.installation = Installation{inside, inside / "env", inside / "env" / "python"};
       },
       "installation and environment roots violate external-root containment"},
      {"environment inside home",
       [](ProdRuntime& p) {
         // Moves home under the installation root and rewrites every path derived from home. Only
         // the rule keeping the environment out of home is left broken.
         fs::rename(p.home, p.install / "home");
         p.home = p.install / "home";
         fs::create_directory(p.home / "env");
         p.manifest.installation->environment = p.home / "env";
         p.runtime = p.home / "runtimes" / "production";
         p.manifest_path = p.runtime / "runtime.toml";
         p.manifest.paths = {p.home, p.runtime, p.home / "data" / "production"};
         p.manifest.fuseki.config = p.runtime / "fuseki" / "config";
       },
       "installation and environment roots violate external-root containment"},
      {"python is a directory", [](ProdRuntime& p) { p.manifest.installation->python = p.env / "bin"; },
       "installation.python must be a canonical regular file"},
      {"no MCP executable", [](ProdRuntime& p) { p.manifest.mcp.executable.reset(); },
       "production MCP executable is required"},
      {"MCP executable is a link",
       [](ProdRuntime& p) {
         // A link in env/bin to the real executable passes the location rule but fails the
         // canonical-file rule.
         fs::create_symlink(p.mcp, p.env / "bin" / "mcp-link");
         p.manifest.mcp.executable = p.env / "bin" / "mcp-link";
       },
       "mcp.executable must be a canonical regular file"},
      {"python outside the environment",
       [](ProdRuntime& p) {
         // A real regular file outside the environment, so only the location rule refuses it.
         write_file(p.install / "python", "");
         p.manifest.installation->python = p.install / "python";
       },
       "installed Python and MCP must be canonical files below the target environment"},
      {"MCP executable outside bin",
       [](ProdRuntime& p) {
         // The executable sits directly in env rather than env/bin, and the command matches it, so
         // only the location differs.
         write_file(p.env / "mcp", "");
         p.manifest.mcp.executable = p.env / "mcp";
         p.manifest.mcp.command = std::vector<std::string>{(p.env / "mcp").string()};
       },
       "installed Python and MCP must be canonical files below the target environment"},
      {"two command elements", [](ProdRuntime& p) { p.manifest.mcp.command->push_back("--stdio"); },
       "installed Python and MCP must be canonical files below the target environment"},
      {"no command", [](ProdRuntime& p) { p.manifest.mcp.command.reset(); },
       "installed Python and MCP must be canonical files below the target environment"},
      {"unresolvable command", [](ProdRuntime& p) { p.manifest.mcp.command = std::vector<std::string>{"vk-mcp"}; },
       "installed Python and MCP must be canonical files below the target environment"},
      {"command with a NUL byte", [](ProdRuntime& p) { p.manifest.mcp.command->front() += std::string("\0x", 2); },
       "installed Python and MCP must be canonical files below the target environment"},
      {"marker errors pass through", [](ProdRuntime& p) { p.manifest.instance->native_mcp_version = "9"; },
       "instance inventory does not contain the native MCP distribution"},
      {"no release version", [](ProdRuntime& p) { p.manifest.versions.release.reset(); },
       "production requires a release version"},
      {"other owner", [](ProdRuntime& p) { p.manifest.lifecycle.owner = "root"; },
       "production requires its external installed composition"},
      {"blank release version", [](ProdRuntime& p) { p.manifest.versions.release = "\u00a0"; },
       "release version must not be empty", kIdentity},
  });
}

// The MCP path contains byte 0xff, which never occurs in UTF-8, so to_json returns an error
// instead of JSON.
TEST(RuntimeComposition, RefusesPathsThatAreNotUtf8) {
  RuntimeComposition composition{"/src",       "/src/.venv/bin/python",  std::nullopt,
                                 std::nullopt, std::string("/opt/\xff"), "http://127.0.0.1:1/x/query"};
  const auto json = composition.to_json();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), ServerError(kManifest, "path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace vk
