/*
 * Tests the path helpers against literal strings and a real temporary tree. same_path, is_below
 * and below_or_equal compare paths by components without touching the disk. require_normalized
 * checks for absolute paths with no ".." component. canonical_directory and canonical_file are run
 * against a tree that the CanonicalPaths fixture rebuilds for each test, holding a directory, a
 * regular file, directory and file symlinks, and a FIFO. Failures are compared as whole
 * ServerError values, so both the code and the exact message text matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "identity/paths.hpp"
#include "runtime_fixture.hpp"

namespace vk {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Every rejection tested here carries InvalidRuntimeManifest and only the message varies, so this
// helper fixes the code.
ServerError manifest_error(const std::string& message) {
  return ServerError(ServerErrorCode::InvalidRuntimeManifest, message);
}

// Repeated slashes, trailing slashes and inner "." components do not count, but ".." stays a
// literal component and case matters. A leading "./" still sets "./a" apart from "a", and a
// relative path never equals an absolute one.
TEST(PathRelations, CompareByComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  EXPECT_TRUE(same_path("./a", "./a/."));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("a", "/a"));
  EXPECT_FALSE(same_path("./a", "a"));

  // is_below is strict. A path is not below itself, even with a trailing slash dropped as in
  // "/a/b/" against "/a/b". "/ab" is not below "/a" because whole components are compared, not
  // string prefixes.
  EXPECT_TRUE(is_below("/a/b", "/a"));
  EXPECT_TRUE(is_below("/a/b/c", "/a//b/"));
  EXPECT_TRUE(is_below("/a", "/"));
  EXPECT_FALSE(is_below("/a", "/a"));
  EXPECT_FALSE(is_below("/a/b/", "/a/b"));
  EXPECT_FALSE(is_below("/ab", "/a"));
  EXPECT_FALSE(is_below("/a", "/a/b"));

  // below_or_equal accepts equality as well, but is still component-based, so "/srv/ab" is not
  // under "/srv/a".
  EXPECT_TRUE(below_or_equal("/a", "/a/"));
  EXPECT_TRUE(below_or_equal("/a/b", "/a"));
  EXPECT_FALSE(below_or_equal("/srv/ab", "/srv/a"));
}

// Every rejected input gets the same message, naming the key passed in. The empty string, relative
// forms such as "./x" and any ".." component (inner, trailing or "/..") fail. Inner ".", a
// trailing slash and a leading "//" pass.
TEST(RequireNormalized, WantsAbsolutePathsWithoutParentReferences) {
  for (const char* bad : {"", "runtime/x", "./x", "/srv/x/../y", "/..", "/srv/x/.."}) {
    const auto result = require_normalized("paths.home", bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), manifest_error("paths.home must be an absolute normalized path"));
  }
  for (const char* good : {"/", "/srv/x/./y", "/srv/x/y/", "//srv"}) {
    EXPECT_TRUE(require_normalized("paths.home", good).has_value()) << good;
  }
}

class CanonicalPaths : public ::testing::Test {
 protected:
  // root comes from a canonical TempDir, so the only links in tested paths are those made here.
  // "link" points to real, "dirlink" to real/dir and "filelink" to real/file. The FIFO is neither
  // a directory nor a regular file. ASSERT_EQ stops the test if mkfifo fails.
  void SetUp() override {
    root = dir.path();
    std::filesystem::create_directories(root / "real" / "dir");
    write_file(root / "real" / "file", "x");
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    std::filesystem::create_directory_symlink(root / "real" / "dir", root / "real" / "dirlink");
    std::filesystem::create_symlink(root / "real" / "file", root / "real" / "filelink");
    ASSERT_EQ(::mkfifo((root / "real" / "fifo").c_str(), 0600), 0);
  }
  // Owns the tree; its destructor removes everything SetUp created.
  TempDir dir;
  std::filesystem::path root;
};

// A trailing slash or an inner "." is accepted, and the result comes back in plain form equal to
// dir_path.
TEST_F(CanonicalPaths, AcceptCanonicalEntriesOfTheRightKind) {
  const auto dir_path = root / "real" / "dir";
  for (const std::string& written : {dir_path.string(), dir_path.string() + "/", root.string() + "/real/./dir"}) {
    const auto canonical = canonical_directory("source.root", written);
    ASSERT_TRUE(canonical.has_value()) << written;
    EXPECT_EQ(*canonical, dir_path);
  }
  EXPECT_EQ(canonical_file("installation.python", root / "real" / "file").value(), root / "real" / "file");
}

// The normalization check runs before any lookup, so a relative path or ".." gets its message
// without touching the disk. A symlink is refused wherever it sits in the path rather than
// resolved. OS failures carry the error text and number. "/real/file/" gives error 20 because the
// trailing slash asks for a directory through a file.
TEST_F(CanonicalPaths, RefuseLinksWrongKindsAndMissingEntries) {
  struct Case {
    std::string path;
    bool directory;
    std::string message;
  };
  const std::string r = root.string();
  const Case cases[] = {
      {"relative/dir", true, "L must be an absolute normalized path"},
      {r + "/real/dir/..", true, "L must be an absolute normalized path"},
      // A link at the first, a middle and the last position.
      {r + "/link/dir", true, "L must be a canonical directory path"},
      {r + "/real/dirlink", true, "L must be a canonical directory path"},
      {r + "/link", true, "L must be a canonical directory path"},
      {r + "/real/filelink", false, "L must be a canonical regular file"},
      {r + "/link/file", false, "L must be a canonical regular file"},
      // Wrong kinds of entry.
      {r + "/real/file", true, "L must be a canonical directory path"},
      {r + "/real/dir", false, "L must be a canonical regular file"},
      {r + "/real/fifo", false, "L must be a canonical regular file"},
      // Missing entries and paths through a file.
      {r + "/real/missing", true, "L is invalid: No such file or directory (os error 2)"},
      {r + "/missing/file", false, "L is invalid: No such file or directory (os error 2)"},
      {r + "/real/file/", false, "L is invalid: Not a directory (os error 20)"},
  };
  // The directory flag picks which checker each case runs through.
  for (const auto& c : cases) {
    const auto result = c.directory ? canonical_directory("L", c.path) : canonical_file("L", c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), manifest_error(c.message)) << c.path;
  }
}

}  // namespace
}  // namespace vk
