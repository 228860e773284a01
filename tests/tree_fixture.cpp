/*
 * Builds real directory trees in a private temporary folder, runs the program under test on them
 * as a child process, and reports how two trees differ. The constructor makes the folder that
 * relative paths are resolved against, and the destructor removes it with all its content. Steps
 * that go through Check throw, so a fixture that could not be set up ends the test instead of
 * giving a misleading result. Entries returns sorted lists, and Differences depends on that order
 * for its searches.
 */
#include "tests/tree_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TERVIK_BINARY
#error "TERVIK_BINARY must name the program under test"
#endif

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Uses lstat so that a symbolic link is removed itself and its target is left alone. A missing
// path is no error, and failures are ignored because this runs from a destructor.
void RemoveTree(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    // A test may have taken its own permissions away; the owner needs read, write and search to
    // list and empty the directory.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Appends each entry before what lies below it, in directory order; the caller sorts. An empty
// `relative` gives "a", then "a/b", without a leading slash.
void ListInto(const std::string& base, const std::string& relative, std::vector<std::string>& out) {
  DIR* dir = opendir((base + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = relative.empty() ? name : relative + "/" + name;
    out.push_back(child);
    struct stat status {};
    // A link to a directory is listed but not entered, so a link cycle cannot recurse without end.
    if (lstat((base + "/" + child).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      ListInto(base, child, out);
    }
  }
  closedir(dir);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

TreeFixture::TreeFixture() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/tervik-test-XXXXXX";
  // mkdtemp writes the final name over the X characters in place, so `pattern` then holds the real
  // path.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
}

TreeFixture::~TreeFixture() { RemoveTree(root_); }

void TreeFixture::MakeDir(const std::string& relative, mode_t mode) {
  Check(mkdir(Path(relative).c_str(), mode) == 0 || errno == EEXIST, "mkdir " + relative);
  // mkdir applies the umask; this sets the exact mode, also on a directory that was already there.
  chmod(Path(relative).c_str(), mode);
}

void TreeFixture::WriteFile(const std::string& relative, const std::string& content, mode_t mode,
                            long long mtimeSeconds, long mtimeNanoseconds) {
  const std::string path = Path(relative);
  // Lets a read-only file from an earlier call be rewritten. For a new file this fails, and the
  // result is ignored.
  chmod(path.c_str(), 0644);
  {
    // The inner scope closes the stream first; a flush after utimensat would replace the chosen
    // time.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Check(static_cast<bool>(out), "write " + relative);
    out << content;
  }
  Check(chmod(path.c_str(), mode) == 0, "chmod " + relative);
  if (mtimeSeconds != 0) {
    const timespec times[2] = {{mtimeSeconds, mtimeNanoseconds}, {mtimeSeconds, mtimeNanoseconds}};
    Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + relative);
  }
}

std::string TreeFixture::ReadFile(const std::string& relative) const { return Slurp(Path(relative)); }

ino_t TreeFixture::Inode(const std::string& relative) const {
  struct stat status {};
  return lstat(Path(relative).c_str(), &status) == 0 ? status.st_ino : 0;
}

RunResult TreeFixture::Run(const std::vector<std::string>& arguments,
                           const std::string& workingDirectory) const {
  int pipeFds[2];
  Check(pipe(pipeFds) == 0, "pipe");
  // Standard error goes to a file of its own: read after the end, it can never
  // hold up the child while standard output is being read.
  char errorsPath[] = "/tmp/tervik-stderr-XXXXXX";
  const int errorsFd = mkstemp(errorsPath);
  Check(errorsFd >= 0, "mkstemp");
  const pid_t child = fork();
  Check(child >= 0, "fork");
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(errorsFd, STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(errorsFd);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Exit status 120 means the directory change failed and 121 that execv did. _exit avoids
    // flushing stream buffers inherited from the test process.
    if (chdir(workingDirectory.empty() ? root_.c_str() : workingDirectory.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    std::string program = TERVIK_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  // While the parent holds a write end, read would never see the end of the output.
  close(pipeFds[1]);
  RunResult result;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  // Waits only after draining the pipe, since a child blocked on a full pipe would never exit.
  waitpid(child, &status, 0);
  // Death by a signal is 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child wrote through the same file offset, which now stands at the end.
  lseek(errorsFd, 0, SEEK_SET);
  while ((got = read(errorsFd, buffer, sizeof buffer)) > 0) result.errors.append(buffer, static_cast<size_t>(got));
  close(errorsFd);
  unlink(errorsPath);
  return result;
}

std::vector<std::string> TreeFixture::Entries(const std::string& relative) const {
  std::vector<std::string> entries;
  ListInto(Path(relative), "", entries);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> TreeFixture::Differences(const std::string& original,
                                                  const std::string& copy) const {
  std::vector<std::string> differences;
  const std::vector<std::string> left = Entries(original);
  const std::vector<std::string> right = Entries(copy);
  for (const std::string& entry : left) {
    if (!std::binary_search(right.begin(), right.end(), entry)) {
      differences.push_back("missing " + entry);
      continue;
    }
    struct stat a {}, b {};
    // stat follows a link in the original while lstat does not in the copy, so a linked file must
    // arrive as a regular file.
    stat(Path(original + "/" + entry).c_str(), &a);
    lstat(Path(copy + "/" + entry).c_str(), &b);
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) {
      differences.push_back("type " + entry);
      continue;
    }
    if ((a.st_mode & 07777) != (b.st_mode & 07777)) differences.push_back("mode " + entry);
    if (S_ISDIR(a.st_mode)) continue;
    if (a.st_size != b.st_size) differences.push_back("size " + entry);
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec) {
      differences.push_back("mtime " + entry);
    }
    if (Slurp(Path(original + "/" + entry)) != Slurp(Path(copy + "/" + entry))) {
      differences.push_back("content " + entry);
    }
  }
  for (const std::string& entry : right) {
    if (!std::binary_search(left.begin(), left.end(), entry)) differences.push_back("extra " + entry);
  }
  return differences;
}
