// The production instance marker: a JSON file written when the instance was
// installed, binding the manifest to that installation and listing what it
// holds. Only read here.
#include "identity/instance_marker.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "identity/file_system.hpp"
#include "identity/formats.hpp"
#include "identity/manifest_file.hpp"
#include "identity/paths.hpp"

namespace vk {
namespace {

// These are the only two schema strings accepted. Any other value is refused as an unsupported
// schema.
constexpr std::string_view kMarkerV1 = "vk.bootstrap.instance-marker.v1";
constexpr std::string_view kMarkerV2 = "vk.bootstrap.instance-marker.v2";

// This is the exact v1 key set. has_all requires the same member count and every name present, so
// an extra or a missing key both fail.
constexpr std::array<std::string_view, 9> kV1Members = {
    "schema",
    "instance_id",
    "installation_root",
    "environment_root",
    "python_executable",
    "plan_digest",
    "artifact_set_digest",
    "installed_distributions",
    "state",
};
// The v2 set drops "state" and adds profile, digest and recovery-manifest keys, so a v2 marker
// containing "state" fails the key-set check.
constexpr std::array<std::string_view, 14> kV2Members = {
    "schema",
    "instance_id",
    "installation_root",
    "environment_root",
    "python_executable",
    "plan_digest",
    "artifact_set_digest",
    "installed_distributions",
    "profile",
    "profile_digest",
    "catalog_digest",
    "selection_digest",
    "recovery_manifest_path",
    "recovery_manifest_digest",
};

// An absent member yields nullptr, so the predicate helpers below can take the lookup result
// directly and treat absence as a failed check.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The predicate runs only on string members. A missing or non-string member is false.
bool is_string_where(const Json* value, bool (*predicate)(std::string_view) noexcept) {
  return value != nullptr && value->is_string() && predicate(value->get_ref<const std::string&>());
}

bool string_equals(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A marker path resolves to `expected` when it is absolute and normalized,
// exists, and its canonical form is `expected`. Links on the way are allowed.
bool resolves_to(const Json* value, const std::filesystem::path& expected) {
  if (value == nullptr || !value->is_string()) return false;
  const std::filesystem::path written(value->get_ref<const std::string&>());
  if (!require_normalized("instance marker path", written)) return false;
  const auto resolved = resolve_canonical(written);
  // A path that cannot be resolved, for example one that does not exist, is false rather than an
  // error.
  return resolved && same_path(*resolved, expected);
}

// Only A–Z are folded. Other bytes, including non-ASCII, are unchanged, so the inventory order
// compares bytes of the folded names.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Each entry must have exactly the keys name and version. Names must rise strictly after case
// folding: "alpha" then "Beta" passes, while "Beta" then "alpha", or "Foo" then "foo", fails. An
// empty array is valid.
bool valid_inventory(const Json& inventory) {
  std::string previous;
  for (const Json& entry : inventory) {
    if (!entry.is_object() || entry.size() != 2) return false;
    const Json* name = member(entry, "name");
    const Json* version = member(entry, "version");
    if (!is_string_where(name, valid_identifier) || !is_string_where(version, valid_version)) return false;
    std::string lowered = lower_ascii(name->get_ref<const std::string&>());
    if (!(lowered > previous)) return false;
    previous = std::move(lowered);
  }
  return true;
}

}  // namespace

// The checks run in order: location, canonical file, read, parse, shape, schema, key set, binding,
// inventory, native distribution. The first failure is returned, always as a manifest error.
std::expected<void, ServerError> validate_instance_marker(const std::filesystem::path& marker,
                                                          const InstanceMarkerBinding& binding) {
  const std::filesystem::path& installation_root = binding.installation_root;
  // The parent is taken from the path's components as written, before links are resolved, so the
  // marker must lexically sit directly in the installation root.
  const auto parent = parent_by_components(marker);
  if (!parent || !same_path(*parent, installation_root)) {
    return std::unexpected(manifest_error("instance marker must be directly below installation root"));
  }
  const auto canonical = canonical_file("instance marker", marker);
  // The error from canonical_file is passed on unchanged.
  if (!canonical) return std::unexpected(canonical.error());
  const auto text = read_utf8_file(*canonical);
  if (!text) return std::unexpected(manifest_error("cannot read instance marker: " + text.error()));
  // Written by tools: a member named twice is refused, never read either way.
  const auto parsed = parse_json(*text, {.reject_duplicate_members = true});
  if (!parsed) return std::unexpected(manifest_error("invalid instance marker: " + parsed.error().to_string()));
  const Json& document = *parsed;

  if (!document.is_object()) return std::unexpected(manifest_error("instance marker must be an object"));
  const Json* schema = member(document, "schema");
  if (schema == nullptr || !schema->is_string()) {
    return std::unexpected(manifest_error("instance marker schema is missing"));
  }
  const std::string& schema_text = schema->get_ref<const std::string&>();
  if (schema_text != kMarkerV1 && schema_text != kMarkerV2) {
    return std::unexpected(manifest_error("unsupported instance marker schema"));
  }
  const bool v2 = schema_text == kMarkerV2;

  // Duplicate members are already refused at parse time, so an equal size with every name present
  // means the key set is exactly the listed one.
  const auto has_all = [&](const auto& names) {
    return document.size() == names.size() &&
           std::all_of(names.begin(), names.end(), [&](std::string_view name) { return document.contains(name); });
  };
  if (!(v2 ? has_all(kV2Members) : has_all(kV1Members))) {
    return std::unexpected(manifest_error("instance marker fields are invalid"));
  }

  // The expected path is installation_root/state/minimum-service-plane/recovery-manifest.json. It
  // is built only when the v2 branch evaluates it.
  const auto recovery_manifest = [&] {
    std::filesystem::path path = installation_root;
    for (const std::string_view name : {"state", "minimum-service-plane", "recovery-manifest.json"}) {
      path = join_path(path, name);
    }
    return path;
  };
  // The && chain stops at the first false check, and every failure gives the same message. The
  // binding's own digests must be valid as well as equal to the marker's. Only v1 requires state
  // "ready".
  const bool bound = is_string_where(member(document, "instance_id"), valid_identifier) &&
                     resolves_to(member(document, "installation_root"), installation_root) &&
                     resolves_to(member(document, "environment_root"), binding.environment_root) &&
                     resolves_to(member(document, "python_executable"), binding.python_executable) &&
                     string_equals(member(document, "plan_digest"), binding.plan_digest) &&
                     string_equals(member(document, "artifact_set_digest"), binding.artifact_set_digest) &&
                     valid_digest(binding.plan_digest) && valid_digest(binding.artifact_set_digest) &&
                     (v2 ? is_string_where(member(document, "profile"), valid_profile) &&
                               is_string_where(member(document, "profile_digest"), valid_digest) &&
                               is_string_where(member(document, "catalog_digest"), valid_digest) &&
                               is_string_where(member(document, "selection_digest"), valid_digest) &&
                               is_string_where(member(document, "recovery_manifest_digest"), valid_digest) &&
                               resolves_to(member(document, "recovery_manifest_path"), recovery_manifest())
                         : string_equals(member(document, "state"), "ready"));
  if (!bound) return std::unexpected(manifest_error("instance marker is not bound to the installed composition"));

  // The key-set check proved this member exists. Its type is checked here.
  const Json* inventory = member(document, "installed_distributions");
  if (inventory == nullptr || !inventory->is_array()) {
    return std::unexpected(manifest_error("instance inventory is missing"));
  }
  if (!valid_inventory(*inventory)) return std::unexpected(manifest_error("instance inventory is invalid"));
  // Matching here is exact and case-sensitive, unlike the case-folded ordering check, so "Foo"
  // does not match "foo".
  const bool has_native = std::any_of(inventory->begin(), inventory->end(), [&](const Json& entry) {
    return string_equals(member(entry, "name"), binding.native_mcp_distribution) &&
           string_equals(member(entry, "version"), binding.native_mcp_version);
  });
  if (!has_native) {
    return std::unexpected(manifest_error("instance inventory does not contain the native MCP distribution"));
  }
  return {};
}

}  // namespace vk
