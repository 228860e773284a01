// A path's text split at its last separator, edge cases and all: the callers
// tell a bare name from one right below the root, and take what follows a
// trailing separator for no name at all.
#include <string>

#include "platform/posix/path_text.h"
#include "tests/posix/fixture.h"

namespace posix_test {
namespace {

TEST(PathTextTest, SplitAtLastSeparatorRows) {
  struct Row {
    const char* path;
    const char* directory;
    const char* name;
    bool hasSeparator;
    const char* directoryToOpen;
  };
  const Row rows[] = {
      {"", "", "", false, "."},
      {"name", "", "name", false, "."},
      {".", "", ".", false, "."},
      {"/", "", "", true, "/"},
      {"/name", "", "name", true, "/"},
      {"//name", "/", "name", true, "/"},
      {"dir/name", "dir", "name", true, "dir"},
      {"/a/b/name", "/a/b", "name", true, "/a/b"},
      {"dir/", "dir", "", true, "dir"},
      {"a//b", "a/", "b", true, "a/"},
      {"dir/..", "dir", "..", true, "dir"},
  };
  for (const Row& row : rows) {
    const std::string path = row.path;
    const PathParts parts = SplitAtLastSeparator(path);
    EXPECT_EQ(parts.directory, row.directory) << '"' << path << '"';
    EXPECT_EQ(parts.name, row.name) << '"' << path << '"';
    EXPECT_EQ(parts.hasSeparator, row.hasSeparator) << '"' << path << '"';
    EXPECT_EQ(parts.DirectoryToOpen(), row.directoryToOpen) << '"' << path << '"';
  }
}

}  // namespace
}  // namespace posix_test
