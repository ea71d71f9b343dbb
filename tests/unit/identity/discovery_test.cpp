/*
 * Tests how RuntimeManifest::from_pointer finds, reads and validates a manifest named by a pointer
 * path, how require_ready_stdio_gateway compares a state/identity.json readiness file with a
 * validated manifest, and how configure_semantic_authority_environment exports variables that
 * child processes see. Fixtures from runtime_fixture build a development layout in a temporary
 * directory. Each test writes files there and checks the exact error text that comes back. The run
 * helper starts a shell through popen, so the environment and script checks observe what a real
 * child process receives. The provisioning tests run the repository's shell scripts, then pass the
 * manifest path they print back through loading and the readiness gate.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "identity/runtime_manifest.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

using testing_support::DevRuntime;
using testing_support::ProdRuntime;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::to_toml;
using testing_support::write_file;
namespace fs = std::filesystem;

// Takes the pointer as a string. A test below passes std::nullopt straight to from_pointer to
// model an unset environment variable.
std::expected<RuntimeManifest, ServerError> load(const std::string& pointer) {
  return RuntimeManifest::from_pointer(pointer);
}

// Reduces a result to "loaded" or to its message, so tests compare plain strings. Every failure
// must also carry InvalidRuntimeManifest; EXPECT is used instead of ASSERT so the message is still
// returned when the code differs.
std::string load_error(const std::string& pointer) {
  const auto manifest = load(pointer);
  if (manifest) return "loaded";
  EXPECT_EQ(manifest.error().code, ServerErrorCode::InvalidRuntimeManifest);
  return manifest.error().message;
}

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  // popen runs the command through /bin/sh, and that child inherits environ as it stands at the
  // moment of the call.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose reports a nonzero status when the command exits unsuccessfully, so a failing script
  // gives nullopt even if it already printed output.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(FromEnvironment, FindsReadsAndValidatesTheManifest) {
  TempDir dir;
  DevRuntime d(dir.path());
  write_file(d.manifest_path, to_toml(d.manifest));
  const auto manifest = load(d.manifest_path.string());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  // runtime_root is the directory that holds the manifest, e.g. <home>/runtimes/development for
  // <home>/runtimes/development/runtime.toml.
  EXPECT_EQ(manifest->runtime_root, d.runtime);
  // A doubled separator is the same path by components.
  const std::string doubled = d.runtime.string() + "//runtime.toml";
  EXPECT_TRUE(load(doubled).has_value());
}

TEST(FromEnvironment, RefusesBadPointersAndUnreadableFiles) {
  TempDir dir;
  DevRuntime d(dir.path());
  write_file(d.manifest_path, to_toml(d.manifest));
  {
    // An absent pointer gets its own message naming the variable, not the path-shape message.
    const auto manifest = RuntimeManifest::from_pointer(std::nullopt);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), ServerError(ServerErrorCode::InvalidRuntimeManifest,
                                            "required environment variable VELLUMARK_RUNTIME_MANIFEST is not set"));
  }
  // Empty, relative and ".." paths share one message. The ".." case is refused even though
  // <runtime>/../development/runtime.toml leads to the same real file, so the check is on the text
  // of the path.
  const std::string normalized = "runtime manifest pointer must be an absolute normalized path";
  EXPECT_EQ(load_error(""), normalized);
  EXPECT_EQ(load_error("runtime.toml"), normalized);
  EXPECT_EQ(load_error(d.runtime.string() + "/../development/runtime.toml"), normalized);

  // Resolution failures quote the path and append the OS error text with its errno; 2 is ENOENT.
  EXPECT_EQ(load_error(d.runtime.string() + "/missing.toml"),
            "cannot resolve runtime manifest '" + d.runtime.string() +
                "/missing.toml': No such file or directory (os error 2)");
  // A path byte that is not valid UTF-8 (0xff) is shown as U+FFFD in the message rather than
  // copied raw.
  EXPECT_EQ(load_error(d.root.string() + "/\xff/runtime.toml"),
            "cannot resolve runtime manifest '" + d.root.string() +
                "/\uFFFD/runtime.toml': No such file or directory (os error 2)");
  // A path through a symlinked directory is absolute and free of "." or "..", yet it resolves
  // elsewhere. It is refused as not canonical.
  fs::create_directory_symlink(d.home, d.root / "home-link");
  EXPECT_EQ(load_error((d.root / "home-link/runtimes/development/runtime.toml").string()),
            "runtime manifest pointer must already be canonical");

  // A directory passes resolution but fails when read, with EISDIR (21).
  EXPECT_EQ(load_error(d.runtime.string()), "cannot read runtime manifest: Is a directory (os error 21)");
  // A FIFO is refused with its own "not a regular file" message instead of an OS error.
  ASSERT_EQ(::mkfifo((d.root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(load_error((d.root / "fifo").string()), "cannot read runtime manifest: not a regular file");
  // The file's bytes must be valid UTF-8 before TOML parsing starts.
  write_file(d.manifest_path, "[schema]\nversion = \"\xff\"\n");
  EXPECT_EQ(load_error(d.manifest_path.string()), "cannot read runtime manifest: stream did not contain valid UTF-8");
  // Well-formed TOML that lacks the runtime table fails at deserialization, and the message names
  // the missing field.
  write_file(d.manifest_path, "[schema]\nversion = 1\n");
  EXPECT_EQ(load_error(d.manifest_path.string()), "invalid runtime manifest TOML: missing field `runtime`");
  // A leading TOML comment changes the bytes but not the parsed content, and the manifest still
  // loads.
  write_file(d.manifest_path, std::string(to_toml(d.manifest)).replace(0, 0, "# copy\n"));
  EXPECT_EQ(load_error(d.manifest_path.string()), "loaded");
  // The same content read through another path fails the layout rule.
  write_file(d.root / "runtime.toml", to_toml(d.manifest));
  EXPECT_EQ(load_error((d.root / "runtime.toml").string()),
            "manifest must be exactly <home>/runtimes/development/runtime.toml");
}

// Each test gets a fresh temporary directory holding a validated development manifest.
// identity_file is the path the gate reads. SetUp does not create that file, so "absent" is the
// starting state.
class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    DevRuntime d(dir.path());
    identity_file = d.runtime / "state" / "identity.json";
    // validate consumes the fixture's manifest and checks it against its path; value() throws
    // std::bad_expected_access if validation fails, which aborts SetUp.
    manifest.emplace(std::move(d.manifest).validate(d.manifest_path).value());
  }

  // Mirrors load_error for the gate: "ready", or the message after checking that the code is
  // StdioGatewayIneligible.
  std::string gate_error() const {
    const auto result = manifest->require_ready_stdio_gateway();
    if (result) return "ready";
    EXPECT_EQ(result.error().code, ServerErrorCode::StdioGatewayIneligible);
    return result.error().message;
  }

  TempDir dir;
  fs::path identity_file;
  // Held in an optional because a RuntimeManifest exists only after validate succeeds.
  std::optional<RuntimeManifest> manifest;
};

TEST_F(Readiness, ComparesTheIdentityFileStructurally) {
  // The comparison is by JSON value: member order and whitespace do not matter. A missing null
  // member, an extra member, a string differing by one trailing space, or a non-object all count
  // as a mismatch. Unparsable text and duplicate keys, nested ones included, count as invalid.
  // Bytes that are not UTF-8 count as absent, not invalid.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"environment_kind":"development","release_version":null,"runtime_id":"development",)"
       R"("runtime_version":"0.1.0","semantic_revision":"rev-1"})",
       "ready"},
      {"\n { \"semantic_revision\" : \"rev-1\", \"runtime_version\": \"0.1.0\", \"runtime_id\": \"development\",\n"
       "   \"release_version\": null, \"environment_kind\": \"development\" }\n",
       "ready"},
      {R"({"environment_kind":"development","runtime_id":"development",)"
       R"("runtime_version":"0.1.0","semantic_revision":"rev-1"})",
       "runtime readiness identity does not match the manifest"},
      {R"({"environment_kind":"development","release_version":null,"runtime_id":"development",)"
       R"("runtime_version":"0.1.0","semantic_revision":"rev-1","extra":1})",
       "runtime readiness identity does not match the manifest"},
      {R"({"environment_kind":"development","release_version":null,"runtime_id":"development",)"
       R"("runtime_version":"0.1.0 ","semantic_revision":"rev-1"})",
       "runtime readiness identity does not match the manifest"},
      {"[]", "runtime readiness identity does not match the manifest"},
      {"{", "runtime readiness identity is invalid"},
      {"", "runtime readiness identity is invalid"},
      // Written by tools: a member named twice is refused, whichever value is last.
      {R"({"environment_kind":"development","release_version":null,"runtime_id":"staging",)"
       R"("runtime_id":"development","runtime_version":"0.1.0","semantic_revision":"rev-1"})",
       "runtime readiness identity is invalid"},
      {R"({"environment_kind":"development","release_version":null,"runtime_id":"development",)"
       R"("runtime_version":"0.1.0","semantic_revision":"rev-1","runtime_id":"development"})",
       "runtime readiness identity is invalid"},
      {"{\"a\":{\"b\":1,\n\"b\":1}}", "runtime readiness identity is invalid"},
      {"\xff", "runtime readiness identity is absent"},
  };
  // Every case overwrites the same file, so the cases do not depend on each other.
  for (const auto& [content, expected] : cases) {
    write_file(identity_file, content);
    EXPECT_EQ(gate_error(), expected) << content;
  }
}

TEST_F(Readiness, MissingOrUnreadableIdentityFileIsAbsent) {
  EXPECT_EQ(gate_error(), "runtime readiness identity is absent");
  // A directory at the identity path is treated like a missing file.
  fs::create_directories(identity_file);
  EXPECT_EQ(gate_error(), "runtime readiness identity is absent");
  // fs::remove deletes the empty directory so the FIFO can take its place.
  fs::remove(identity_file);
  ASSERT_EQ(::mkfifo(identity_file.c_str(), 0600), 0);
  EXPECT_EQ(gate_error(), "runtime readiness identity is absent");
}

// Fields of a copy of the validated manifest are changed directly, skipping validate, to show that
// the gate rechecks them itself. A non-development runtime id gets a separate message. Every other
// change, even a consistent production set, is just ineligible.
TEST_F(Readiness, GuardsAgainstManifestsBuiltOtherwise) {
  const auto with = [&](auto change) {
    // Each change starts from an unaltered copy, so the cases do not build on one another.
    RuntimeManifest copy = *manifest;
    change(copy);
    const auto result = copy.require_ready_stdio_gateway();
    return result ? std::string("ready") : result.error().message;
  };
  EXPECT_EQ(with([](RuntimeManifest& m) { m.runtime_id = "staging"; }), "production composition is not executable");
  const std::string ineligible = "runtime manifest is not eligible for the stdio gateway";
  EXPECT_EQ(with([](RuntimeManifest& m) { m.environment_kind = "production"; }), ineligible);
  EXPECT_EQ(with([](RuntimeManifest& m) { m.mcp_transport = "http"; }), ineligible);
  EXPECT_EQ(with([](RuntimeManifest& m) { m.release_version = "1"; }), ineligible);
  EXPECT_EQ(with([](RuntimeManifest& m) {
              // The chained assignment sets both runtime_id and environment_kind to "production".
              m.runtime_id = m.environment_kind = "production";
              m.release_version = "1";
            }),
            ineligible);
}

TEST(SemanticAuthorityEnvironment, ReplacesEarlierValuesAndReachesChildren) {
  TempDir dir;
  DevRuntime d(dir.path());
  d.manifest.fuseki.port = 3131;
  const RuntimeManifest manifest = std::move(d.manifest).validate(d.manifest_path).value();
  // These values set beforehand must be replaced, not kept, by the configure call.
  ScopedEnv endpoint(kFusekiQueryEndpointVariable, "http://elsewhere/x/query");
  ScopedEnv source(kRuntimeSourceRootVariable, "/elsewhere");
  ScopedEnv python(kPythonExecutableVariable, nullptr);
  manifest.configure_semantic_authority_environment();
  // The values are read back through a child shell, which proves they are in the process
  // environment that children inherit. The python path is <source>/.venv/bin/python.
  EXPECT_EQ(run("printf '%s|%s|%s' \"$VELLUMARK_FUSEKI_QUERY_ENDPOINT\" \"$VELLUMARK_RUNTIME_SOURCE_ROOT\" "
                "\"$VELLUMARK_PYTHON_EXECUTABLE\""),
            "http://127.0.0.1:3131/services/query|" + d.source.string() + "|" +
                (d.source / ".venv" / "bin" / "python").string());
}

TEST(SemanticAuthorityEnvironment, LeavesOneEntryOfEachVariableItSets) {
  TempDir dir;
  DevRuntime d(dir.path());
  const RuntimeManifest manifest = std::move(d.manifest).validate(d.manifest_path).value();
  const std::array<std::string_view, 3> names = {kFusekiQueryEndpointVariable, kRuntimeSourceRootVariable,
                                                 kPythonExecutableVariable};
  // An environment inherited with each variable twice (setenv cannot make
  // one; a parent process's execve can).
  std::vector<std::string> entries;
  // The current environment strings are copied into owned storage. The replacement table below
  // points into entries, which must outlive that use.
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  // Records how many entries were inherited, so only these are restored afterwards.
  const std::size_t inherited = entries.size();
  for (const auto name : names) {
    entries.push_back(std::string(name) + "=/stale/first");
    // An unrelated entry sits between the two duplicates, so the duplicates are not adjacent in
    // the table.
    entries.push_back("OTHER=1");
    entries.push_back(std::string(name) + "=/stale/second");
  }
  std::vector<char*> table;
  for (auto& entry : entries) table.push_back(entry.data());
  table.push_back(nullptr);
  // environ now points at the handmade table, which holds each of the three names twice.
  environ = table.data();
  manifest.configure_semantic_authority_environment();

  std::vector<std::string> handed;
  // Collects every entry for the three names after configuring; exactly one of each is expected.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    for (const auto name : names) {
      if (text.starts_with(std::string(name) + "=")) handed.emplace_back(text);
    }
  }
  // A shell reads the last entry of a name, so the stale one would win there.
  const auto seen =
      run("printf '%s|%s|%s' \"$VELLUMARK_FUSEKI_QUERY_ENDPOINT\" \"$VELLUMARK_RUNTIME_SOURCE_ROOT\" "
          "\"$VELLUMARK_PYTHON_EXECUTABLE\"");
  // setenv may have reallocated, and freed, the array environ pointed to
  // before, so the inherited environment is put back entry by entry.
  ::clearenv();
  // Entries without '=' cannot be passed to setenv and are skipped.
  for (std::size_t i = 0; i < inherited; ++i) {
    const std::string_view entry = entries[i];
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    ::setenv(std::string(entry.substr(0, equals)).c_str(), std::string(entry.substr(equals + 1)).c_str(), 1);
  }

  // Sorting puts the names in byte order (FUSEKI, PYTHON, RUNTIME), which matches the order of the
  // expected vector.
  std::ranges::sort(handed);
  const std::string python = (d.source / ".venv" / "bin" / "python").string();
  EXPECT_EQ(handed, (std::vector<std::string>{
                        std::string(kFusekiQueryEndpointVariable) + "=" + manifest.composition.fuseki_query_endpoint,
                        std::string(kPythonExecutableVariable) + "=" + python,
                        std::string(kRuntimeSourceRootVariable) + "=" + d.source.string()}));
  // The child shell must see the new values too, not the stale second copies.
  EXPECT_EQ(seen, manifest.composition.fuseki_query_endpoint + "|" + d.source.string() + "|" + python);
}

// The operator scripts must produce runtimes that pass every check.
class ProvisioningScripts : public ::testing::Test {
 protected:
  // VK_SOURCE_DIR overrides the location. Otherwise four parent_path steps climb from this file
  // past identity, unit and tests to the repository root.
  static fs::path repository() {
    if (const char* dir = std::getenv("VK_SOURCE_DIR")) return dir;
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  }

  // Runs a script; skips the test when no virtual environment can be made.
  std::string provision(const std::string& arguments) {
    // stderr goes to a file in the temporary directory so its text can be searched and reported.
    const std::string command = arguments + " 2>" + (dir.path() / "stderr").string();
    const auto out = run(command);
    std::ifstream err(dir.path() / "stderr");
    const std::string errors((std::istreambuf_iterator<char>(err)), {});
    // A skip happens only when the script failed and said it could not create a virtual
    // environment; any other failure is reported with the captured stderr.
    if (!out && errors.find("cannot create a virtual environment") != std::string::npos) {
      skipped = true;
      return {};
    }
    EXPECT_TRUE(out.has_value()) << errors;
    // Only the first line of stdout is kept, taken as the manifest path.
    return out ? out->substr(0, out->find('\n')) : std::string();
  }

  void expect_ready(const std::string& manifest_path) {
    const auto manifest = load(manifest_path);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_TRUE(manifest->require_ready_stdio_gateway().has_value());
  }

  TempDir dir;
  // Set by provision and checked in each test body, since GTEST_SKIP inside a helper would only
  // return from the helper.
  bool skipped = false;
};

TEST_F(ProvisioningScripts, DevelopmentRuntimeValidatesAndIsReady) {
  const std::string manifest = provision((repository() / "scripts" / "provision-dev-runtime.sh").string() + " " +
                                         (dir.path() / "home").string() + " --fuseki-port 3999 --dataset svc");
  if (skipped) GTEST_SKIP() << "no Python virtual environment can be created here";
  EXPECT_EQ(manifest, (dir.path() / "home" / "runtimes" / "development" / "runtime.toml").string());
  expect_ready(manifest);
  // The script must leave the virtual environment's python as a real file, not a symlink.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "home" / "source" / ".venv" / "bin" / "python"));
  EXPECT_EQ(load(manifest)->composition.fuseki_query_endpoint, "http://127.0.0.1:3999/svc/query");
}

TEST_F(ProvisioningScripts, ProductionLayoutValidatesAndIsReady) {
  const std::string manifest = provision((repository() / "scripts" / "provision-prod-runtime.sh").string() + " " +
                                         (dir.path() / "home").string() + " " + (dir.path() / "opt").string());
  if (skipped) GTEST_SKIP() << "no Python virtual environment can be created here";
  expect_ready(manifest);
  const auto loaded = load(manifest);
  ASSERT_TRUE(loaded.has_value());
  // The production layout puts the MCP server executable under <opt>/env/bin.
  EXPECT_EQ(loaded->composition.mcp_executable, dir.path() / "opt" / "env" / "bin" / "vk-service-mcp-server");
}

}  // namespace
}  // namespace vk
