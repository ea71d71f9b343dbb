// Canonical path rules and component-wise path relations.
#include "identity/paths.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "identity/file_system.hpp"
#include "identity/manifest_file.hpp"

namespace vk {
namespace {

// The components of `path`: "/" first for an absolute path, then the names
// between separators; empty names and "." (except a leading one of a relative
// path) are dropped.
std::vector<std::string_view> components(const std::filesystem::path& path) {
  // The views point into `path`'s own string, so the result is valid only while `path` lives
  // unchanged. For example, "/a//b/./c/" gives {"/", "a", "b", "c"}, "./x" keeps its leading "."
  // as {".", "x"}, ".." is kept as a name (require_normalized relies on that), and an empty path
  // gives an empty vector.
  const std::string_view raw = path.native();
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!raw.empty() && raw.front() == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  // Using <= lets the name after the last separator be read even when it ends the string; a
  // trailing separator then yields an empty name, which is dropped, and end + 1 passes the size
  // and ends the loop.
  while (pos <= raw.size()) {
    std::size_t end = raw.find('/', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view name = raw.substr(pos, end - pos);
    if (!name.empty() && (name != "." || (pos == 0 && out.empty()))) out.push_back(name);
    pos = end + 1;
  }
  return out;
}

// Starts with `base` by whole components; sets `longer` when path has more.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& base, bool& longer) {
  const auto p = components(path);
  const auto b = components(base);
  // The match is by whole components, so "/a/bc" does not start with "/a/b", and an absolute path
  // never starts with a non-empty relative base because "/" differs from its first name; `longer`
  // is written only on success.
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  longer = p.size() > b.size();
  return true;
}

enum class EntryKind { Directory, RegularFile };

std::expected<std::filesystem::path, ServerError> canonical_entry(std::string_view label,
                                                                  const std::filesystem::path& path, EntryKind kind) {
  // Normalization is checked on the written path first, so a relative path or one holding ".."
  // fails before any resolution is tried.
  if (auto normalized = require_normalized(label, path); !normalized) return std::unexpected(normalized.error());
  auto resolved = resolve_canonical(path);
  if (!resolved) return std::unexpected(manifest_error(std::string(label) + " is invalid: " + resolved.error()));
  struct stat info {};
  const bool exists = ::stat(resolved->c_str(), &info) == 0;
  const bool right_kind = exists && (kind == EntryKind::Directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
  // The written path must have the same components as its resolved form, so any spelling that
  // resolution changes is refused; a missing entry (stat fails) and an entry of the wrong kind get
  // this same message.
  if (!same_path(*resolved, path) || !right_kind) {
    return std::unexpected(
        manifest_error(std::string(label) + (kind == EntryKind::Directory ? " must be a canonical directory path"
                                                                          : " must be a canonical regular file")));
  }
  return *std::move(resolved);
}

}  // namespace

std::expected<void, ServerError> require_normalized(std::string_view label, const std::filesystem::path& path) {
  // "." and repeated separators pass because components drops them, so "/a/./b//" is accepted,
  // while "/a/../b" and "a/b" are not.
  bool ok = !path.native().empty() && path.native().front() == '/';
  if (ok) {
    for (const std::string_view name : components(path)) {
      if (name == "..") ok = false;
    }
  }
  if (!ok) return std::unexpected(manifest_error(std::string(label) + " must be an absolute normalized path"));
  return {};
}

std::expected<std::filesystem::path, ServerError> canonical_directory(std::string_view label,
                                                                      const std::filesystem::path& path) {
  return canonical_entry(label, path, EntryKind::Directory);
}

std::expected<std::filesystem::path, ServerError> canonical_file(std::string_view label,
                                                                 const std::filesystem::path& path) {
  return canonical_entry(label, path, EntryKind::RegularFile);
}

std::optional<std::filesystem::path> parent_by_components(const std::filesystem::path& path) {
  const auto names = components(path);
  // "/a/b" gives "/a" and "/a" gives "/", since no separator follows the root; "a/b" gives "a",
  // and a single relative name gives an empty path rather than nothing.
  if (names.empty() || (names.size() == 1 && names.front() == "/")) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0 && names[i - 1] != "/") parent += '/';
    parent += names[i];
  }
  return std::filesystem::path(std::move(parent));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal strings skip the component split; otherwise "/a//b/" equals "/a/b", while an absolute
  // path and a relative one never match.
  if (a.native() == b.native()) return true;
  return components(a) == components(b);
}

bool is_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  bool longer = false;
  return starts_with(path, base, longer) && longer;
}

bool below_or_equal(const std::filesystem::path& path, const std::filesystem::path& base) {
  bool longer = false;
  return starts_with(path, base, longer);
}

}  // namespace vk
