/*
 * Runs validate_instance_marker against a table of cases. Each case starts from a fresh
 * ProdRuntime layout in its own temporary directory, whose default marker is accepted as written.
 * A case changes the layout or the marker JSON and returns the path to check. check_marker then
 * builds the expected binding from the manifest's instance table and the layout's roots, so
 * changing the manifest also changes what the marker is compared against. An empty expected
 * message means the marker must be accepted. Two more tests cover a member written twice in the
 * raw text and a named pipe at the marker path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "identity/instance_marker.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

using testing_support::kDigestA;
using testing_support::ProdRuntime;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The instance table is dereferenced without a check, so callers rely on the production fixture
// always having one.
std::expected<void, ServerError> check_marker(const ProdRuntime& p, const fs::path& marker) {
  const Instance& instance = *p.manifest.instance;
  // Digests and the native MCP name and version come from the manifest, not the marker. Editing
  // only the marker JSON therefore makes it disagree with the binding at step 9.
  const InstanceMarkerBinding binding{
      .installation_root = p.install,
      .environment_root = p.env,
      .python_executable = p.python,
      .plan_digest = instance.plan_digest,
      .artifact_set_digest = instance.artifact_set_digest,
      .native_mcp_distribution = instance.native_mcp_distribution,
      .native_mcp_version = instance.native_mcp_version,
  };
  return validate_instance_marker(marker, binding);
}

// One row of the ordered table: a label used for the trace, a layout change that returns the path
// to check, and the exact error text expected with the InvalidRuntimeManifest code.
struct MarkerCase {
  std::string name;
  // Changes the layout; returns the marker path to check (as written).
  std::function<fs::path(ProdRuntime&)> change;
  std::string message;  // empty: accepted
};

// Rewrites the marker with `edit` applied to its JSON.
std::function<fs::path(ProdRuntime&)> edit(std::function<void(Json&)> change) {
  // The returned lambda edits the fixture's in-memory marker JSON, then has the fixture write it
  // and returns the usual marker path. Every edit therefore starts from the fixture's default
  // marker.
  return [change](ProdRuntime& p) {
    change(p.marker_json);
    p.write_marker();
    return p.marker;
  };
}

// Writes raw text over the marker without going through JSON. This is for cases that must not be
// well-formed JSON or must not be an object.
std::function<fs::path(ProdRuntime&)> content(std::string text) {
  return [text](ProdRuntime& p) {
    write_file(p.marker, text);
    return p.marker;
  };
}

// Derives a v1 marker from a v2 one. It drops the six members v1 does not carry, then sets the v1
// schema and state ready. Other rows show a v2-only member is refused in v1, and a state member is
// refused in v2.
Json v1_marker(const Json& v2) {
  Json v1 = v2;
  for (const char* name : {"profile", "profile_digest", "catalog_digest", "selection_digest", "recovery_manifest_path",
                           "recovery_manifest_digest"}) {
    v1.erase(name);
  }
  v1["schema"] = "vk.bootstrap.instance-marker.v1";
  v1["state"] = "ready";
  return v1;
}

// Builds installed_distributions in exactly the order given, with only name and version per entry.
// Rows can then control order and letter case precisely.
Json inventory(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Json out = Json::array();
  for (const auto& [name, version] : entries) out.push_back({{"name", name}, {"version", version}});
  return out;
}

// One message covers every step-9 mismatch, whichever member differs, so these rows cannot tell
// binding failures apart by text.
const std::string kNotBound = "instance marker is not bound to the installed composition";

TEST(InstanceMarker, ChecksEachStepInOrder) {
  const MarkerCase cases[] = {
      {"valid v2", edit([](Json&) {}), ""},
      {"valid v1", edit([](Json& m) { m = v1_marker(m); }), ""},
      {"marker path with a trailing separator", [](ProdRuntime& p) { return fs::path(p.marker.string() + "/"); },
       "instance marker is invalid: Not a directory (os error 20)"},
      // 1. location
      {"marker in a subdirectory",
       [](ProdRuntime& p) {
         // Same valid contents, one directory deeper, so only the location rule can refuse it.
         write_file(p.install / "sub" / "instance.json", to_json_text(p.marker_json));
         return p.install / "sub" / "instance.json";
       },
       "instance marker must be directly below installation root"},
      {"relative marker", [](ProdRuntime&) { return fs::path("instance.json"); },
       "instance marker must be directly below installation root"},
      {"root as marker", [](ProdRuntime&) { return fs::path("/"); },
       "instance marker must be directly below installation root"},
      // 2. canonical file
      {"marker is a link directly in the root",
       [](ProdRuntime& p) {
         // The real file moves outside the installation root and a symbolic link takes its place.
         // The path is still directly below the root, but it no longer names a regular file
         // itself.
         fs::rename(p.marker, p.root / "real-marker.json");
         fs::create_symlink(p.root / "real-marker.json", p.marker);
         return p.marker;
       },
       "instance marker must be a canonical regular file"},
      {"missing marker", [](ProdRuntime& p) { return p.install / "absent.json"; },
       "instance marker is invalid: No such file or directory (os error 2)"},
      {"marker is a directory",
       [](ProdRuntime& p) {
         // A directory with a .json name passes the location rule and is refused as not a regular
         // file.
         fs::create_directory(p.install / "dir.json");
         return p.install / "dir.json";
       },
       "instance marker must be a canonical regular file"},
      {"marker with a parent reference",
       [](ProdRuntime& p) { return fs::path(p.install.string() + "/env/../instance.json"); },
       "instance marker must be directly below installation root"},
      // 3. and 4. reading and parsing
      {"not UTF-8", content("{\"schema\": \"\xff\"}"),
       "cannot read instance marker: stream did not contain valid UTF-8"},
      {"empty file", content(""), "invalid instance marker: " + parse_json("").error().to_string()},
      {"two documents", content("{} {}"), "invalid instance marker: " + parse_json("{} {}").error().to_string()},
      // 5. to 8. shape
      {"array", content("[]"), "instance marker must be an object"},
      {"schema as a number", edit([](Json& m) { m["schema"] = 2; }), "instance marker schema is missing"},
      {"no schema", edit([](Json& m) { m.erase("schema"); }), "instance marker schema is missing"},
      {"schema with a trailing space", edit([](Json& m) { m["schema"] = "vk.bootstrap.instance-marker.v1 "; }),
       "unsupported instance marker schema"},
      {"v1 with a profile", edit([](Json& m) {
         // Saves the v2 profile, converts to v1, then puts the profile back. The only fault left
         // is a v2-only member inside a v1 marker.
         const Json profile = m["profile"];
         m = v1_marker(m);
         m["profile"] = profile;
       }),
       "instance marker fields are invalid"},
      {"v2 without selection digest", edit([](Json& m) { m.erase("selection_digest"); }),
       "instance marker fields are invalid"},
      {"v2 with state", edit([](Json& m) { m["state"] = "ready"; }), "instance marker fields are invalid"},
      {"v2 with state instead of selection digest", edit([](Json& m) {
         m.erase("selection_digest");
         m["state"] = "ready";
       }),
       "instance marker fields are invalid"},
      // 9. binding
      {"invalid instance id", edit([](Json& m) { m["instance_id"] = "vk."; }), kNotBound},
      {"instance id not a string", edit([](Json& m) { m["instance_id"] = 1; }), kNotBound},
      {"installation root through a link",
       [](ProdRuntime& p) {
         // The marker names the installation root through a directory link to it, and the row
         // expects acceptance. The "installation root relative" row shows a relative spelling is
         // still refused.
         fs::create_directory_symlink(p.install, p.root / "install-link");
         p.marker_json["installation_root"] = (p.root / "install-link").string();
         p.write_marker();
         return p.marker;
       },
       ""},
      {"installation root elsewhere", edit([](Json& m) { m["installation_root"] = "/"; }), kNotBound},
      {"installation root relative", edit([](Json& m) { m["installation_root"] = "install"; }), kNotBound},
      {"environment is the root",
       [](ProdRuntime& p) {
         // The marker's environment root is set to the installation root. The binding uses p.env,
         // so the two disagree.
         p.marker_json["environment_root"] = p.install.string();
         p.write_marker();
         return p.marker;
       },
       kNotBound},
      {"python missing",
       [](ProdRuntime& p) {
         // Names an interpreter path under the environment that differs from the bound p.python.
         p.marker_json["python_executable"] = (p.env / "bin" / "python9").string();
         p.write_marker();
         return p.marker;
       },
       kNotBound},
      {"plan digest differs", edit([](Json& m) { m["plan_digest"] = testing_support::kDigestC; }), kNotBound},
      {"artifact digest differs", edit([](Json& m) { m["artifact_set_digest"] = kDigestA; }), kNotBound},
      {"upper-case digests in manifest and marker",
       [](ProdRuntime& p) {
         // The same upper-case digest goes into both the manifest and the marker, so they agree
         // with each other. The row is still refused, which shows the digest's spelling is
         // checked, not only equality.
         const std::string upper = "sha256:" + std::string(64, 'A');
         p.manifest.instance->plan_digest = upper;
         p.marker_json["plan_digest"] = upper;
         p.write_marker();
         return p.marker;
       },
       kNotBound},
      {"v1 not ready", edit([](Json& m) {
         // A v1 marker with state installing passes the shape steps and is refused only at
         // binding, which requires ready.
         m = v1_marker(m);
         m["state"] = "installing";
       }),
       kNotBound},
      {"invalid profile", edit([](Json& m) { m["profile"] = "vk minimum"; }), kNotBound},
      {"invalid catalogue digest", edit([](Json& m) { m["catalog_digest"] = "sha256:"; }), kNotBound},
      {"recovery manifest absent",
       [](ProdRuntime& p) {
         // The marker is left unchanged, but the recovery manifest it refers to is removed. The
         // referenced file must exist when the check runs.
         fs::remove(p.recovery);
         return p.marker;
       },
       kNotBound},
      {"recovery manifest elsewhere",
       [](ProdRuntime& p) {
         // A file exists at the new path the marker names, but it is not the fixture's recovery
         // manifest. Existence alone is therefore not enough.
         write_file(p.install / "recovery-manifest.json", "{}");
         p.marker_json["recovery_manifest_path"] = (p.install / "recovery-manifest.json").string();
         p.write_marker();
         return p.marker;
       },
       kNotBound},
      // 10. to 12. inventory
      {"inventory not an array", edit([](Json& m) { m["installed_distributions"] = Json::object(); }),
       "instance inventory is missing"},
      {"names equal ignoring case", edit([](Json& m) {
         // Alpha and alpha differ only in case and are refused together, so duplicate names are
         // judged case-insensitively.
         m["installed_distributions"] = inventory({{"Alpha", "1"}, {"alpha", "1"}});
       }),
       "instance inventory is invalid"},
      {"names out of order", edit([](Json& m) {
         // Names must be in ascending order; beta before alpha is refused.
         m["installed_distributions"] = inventory({{"beta", "1"}, {"alpha", "1"}});
       }),
       "instance inventory is invalid"},
      {"entry with a third member", edit([](Json& m) { m["installed_distributions"][0]["digest"] = kDigestA; }),
       "instance inventory is invalid"},
      {"entry not an object", edit([](Json& m) { m["installed_distributions"][0] = "alpha"; }),
       "instance inventory is invalid"},
      {"invalid version", edit([](Json& m) { m["installed_distributions"][0]["version"] = "v1"; }),
       "instance inventory is invalid"},
      {"invalid name", edit([](Json& m) { m["installed_distributions"][0]["name"] = "-alpha"; }),
       "instance inventory is invalid"},
      {"case-insensitive order", edit([](Json& m) {
         // Accepted because order is compared ignoring case. In plain byte order B (66) sorts
         // before a (97), so alpha, Beta would be out of order. The native distribution at 0.1.0
         // keeps the final step satisfied.
         m["installed_distributions"] = inventory({{"alpha", "1"}, {"Beta", "1"}, {"vk-service-mcp-server", "0.1.0"}});
       }),
       ""},
      {"native distribution with another version", edit([](Json& m) {
         // The native name is present but at 0.1.1, unlike the bound version, so a name match
         // alone does not count.
         m["installed_distributions"] = inventory({{"vk-service-mcp-server", "0.1.1"}});
       }),
       "instance inventory does not contain the native MCP distribution"},
      {"native distribution named in other case", edit([](Json& m) {
         // Unlike the duplicate and order checks, the native distribution name is matched exactly,
         // case included.
         m["installed_distributions"] = inventory({{"VK-service-mcp-server", "0.1.0"}});
       }),
       "instance inventory does not contain the native MCP distribution"},
      {"empty inventory", edit([](Json& m) { m["installed_distributions"] = Json::array(); }),
       "instance inventory does not contain the native MCP distribution"},
  };
  // Each row gets its own temporary directory and fixture, so files left by one row never reach
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ProdRuntime p(dir.path());
    const fs::path marker = c.change(p);
    const auto result = check_marker(p, marker);
    // The error message is streamed only when an accepted row fails, to show why.
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      // An ASSERT failure returns from the whole test function, so the rows after it are not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ServerError(ServerErrorCode::InvalidRuntimeManifest, c.message));
    }
  }
}

// The marker is written by tools, so a member named twice is refused wherever
// it is, whichever value comes last; the message names the member at its
// second place.
TEST(InstanceMarker, RefusesAMemberNamedTwice) {
  // The repeated member is inserted right after the first match of `inside`. The marker's own
  // member of the same name therefore comes later in the text and is the one reported.
  const struct {
    std::string repeated;  // `"name":value,` put before the marker's own member
    std::string inside;    // the text it goes right after
  } cases[] = {
      {R"("schema":"vk.bootstrap.instance-marker.v1",)", "{"},
      {R"("schema":"vk.bootstrap.instance-marker.v2",)", "{"},
      {R"("instance_id":"vk.other",)", "{"},
      {R"("name":"beta",)", R"("installed_distributions":[{)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeated);
    TempDir dir;
    ProdRuntime p(dir.path());
    std::string text = to_json_text(p.marker_json);
    // For the distribution row, this match is the opening brace of the first inventory entry.
    const std::size_t at = text.find(c.inside);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + c.inside.size(), c.repeated);
    write_file(p.marker, text);
    // The name keeps its quotes, for example "schema", which is how the expected message shows it.
    const std::string name = c.repeated.substr(0, c.repeated.find(':'));
    const std::size_t second = text.find(name, at + c.inside.size() + c.repeated.size());
    const auto result = check_marker(p, p.marker);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ServerError(ServerErrorCode::InvalidRuntimeManifest,
                                          "invalid instance marker: duplicate member " + name + " at line 1 column " +
                                              std::to_string(second + 1)));
  }
}

// Opening a FIFO for reading blocks until a writer appears, and none ever does here. This test
// returning at all shows the file type is refused before any blocking open.
TEST(InstanceMarker, FifoIsRefusedWithoutBlocking) {
  TempDir dir;
  ProdRuntime p(dir.path());
  fs::remove(p.marker);
  // Mode 0600; mkfifo returns 0 on success, otherwise the test stops here.
  ASSERT_EQ(::mkfifo(p.marker.c_str(), 0600), 0);
  const auto result = check_marker(p, p.marker);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "instance marker must be a canonical regular file");
}

}  // namespace
}  // namespace vk
