// Real directories for tests of the whole program: a private temporary folder,
// files with chosen content, permissions and stamps, a run of the tervik binary
// without a display, and a comparison of two trees as a mirror must match them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

struct RunResult {
  int exitStatus = -1;
  std::string output;  // stdout
  std::string errors;  // stderr
};

class TreeFixture {
 public:
  TreeFixture();
  ~TreeFixture();
  TreeFixture(const TreeFixture&) = delete;
  TreeFixture& operator=(const TreeFixture&) = delete;

  // An absolute path inside the temporary folder.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  const std::string& Root() const { return root_; }

  void MakeDir(const std::string& relative, mode_t mode = 0755);
  // Writes a file; `mtimeSeconds` 0 keeps the current time.
  void WriteFile(const std::string& relative, const std::string& content, mode_t mode = 0644,
                 long long mtimeSeconds = 0, long mtimeNanoseconds = 0);
  std::string ReadFile(const std::string& relative) const;
  ino_t Inode(const std::string& relative) const;

  // Runs the program with `arguments` in `workingDirectory` (the temporary folder
  // when empty), without a display, stdout captured.
  RunResult Run(const std::vector<std::string>& arguments,
                const std::string& workingDirectory = "") const;

  // Differences between two trees: entry types, content, size, permission bits
  // and modification times to the nanosecond, and entries on one side only.
  // Directory times are not compared. Empty when `copy` mirrors `original`.
  std::vector<std::string> Differences(const std::string& original, const std::string& copy) const;
  // Every entry below `relative`, as relative paths, sorted.
  std::vector<std::string> Entries(const std::string& relative) const;

 private:
  std::string root_;
};
