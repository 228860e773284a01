// Reaching the parent directory of a destination path beneath the destination root,
// with openat2 where the kernel has it and component by component otherwise.
#include "platform/posix/confined_root.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/posix/path_text.h"

namespace {

// The names of `relative`, without empty and "." components.
std::vector<std::string> ComponentsOf(const std::string& relative) {
  std::vector<std::string> components;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last separator is taken too; once that is
  // done, `start` is one past the size and the loop ends. "a//./b/" yields "a" and "b", and an
  // empty text yields nothing. A ".." is kept, for the callers to refuse.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string component = relative.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    start = end + 1;
  }
  return components;
}

// `relative` cut at separators into pieces shorter than PATH_MAX.
std::vector<std::string> PiecesOf(const std::vector<std::string>& components) {
  std::vector<std::string> pieces(1);
  for (const std::string& component : components) {
    // PATH_MAX counts the terminating null, so a joined piece stays at 4095 characters or fewer:
    // with 4000 held, a name of 95 would make 4096 and starts a new piece. A single name is never
    // cut.
    if (!pieces.back().empty() && pieces.back().size() + 1 + component.size() >= PATH_MAX) {
      pieces.emplace_back();
    }
    if (!pieces.back().empty()) pieces.back() += '/';
    pieces.back() += component;
  }
  return pieces;
}

// O_PATH gives a descriptor to start further lookups from, without needing read permission on the
// directory; it cannot be read or flushed through.
constexpr int kDirectoryPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

bool ConfinedRoot::Open(const std::string& root) {
  // Cached parents are matched by their text relative to the root alone, so those reached under an
  // earlier root must go first.
  cached_.clear();
  PathAt at;
  if (!LocatePath(root, at)) return false;
  const int fd = openat(at.Fd(), at.Name(), kDirectoryPathFlags);
  if (fd < 0) return false;
  root_.Reset(fd);
  const std::size_t last = root.find_last_not_of('/');
  rootText_ = last == std::string::npos ? std::string() : root.substr(0, last + 1);
  return true;
}

bool ConfinedRoot::Contains(const std::string& path) const {
  if (!IsOpen() || !IsInside(path, rootText_)) return false;
  const std::string_view relative = RelativeOf(path);
  // Text such as "/dst/." or "/dst//" names nothing below "/dst" and is turned down here. A ".."
  // does count as a name, so the callers that walk or rewrite the path refuse it themselves.
  return IsPlain(relative) || !ComponentsOf(std::string(relative)).empty();
}

bool ConfinedRoot::IsRoot(const std::string& path) const {
  // An empty path would otherwise equal the text kept for the root "/".
  if (!IsOpen() || path.empty()) return false;
  // Without trailing separators, as Open keeps the root's text ("/" is empty).
  const std::size_t last = path.find_last_not_of('/');
  return std::string_view(path).substr(0, last == std::string::npos ? 0 : last + 1) == rootText_;
}

int ConfinedRoot::DuplicateRoot() const {
  return IsOpen() ? fcntl(root_.Get(), F_DUPFD_CLOEXEC, 0) : -1;
}

std::optional<std::string> ConfinedRoot::PlainRelativeOf(const std::string& path) const {
  if (IsRoot(path)) return std::string();
  if (!Contains(path)) return std::nullopt;
  const std::string_view relative = RelativeOf(path);
  if (IsPlain(relative)) return std::string(relative);
  std::string plain;
  for (const std::string& component : ComponentsOf(std::string(relative))) {
    if (component == "..") return std::nullopt;
    if (!plain.empty()) plain += '/';
    plain += component;
  }
  if (plain.empty()) return std::nullopt;
  return plain;
}

std::string_view ConfinedRoot::RelativeOf(const std::string& path) const {
  std::string_view relative(path);
  // The path must begin with the root's text, or the cut would take the wrong characters or run
  // past the end. The result is a view into `path` and lives no longer than it.
  relative.remove_prefix(rootText_.size());
  const std::size_t start = relative.find_first_not_of('/');
  relative.remove_prefix(start == std::string_view::npos ? relative.size() : start);
  return relative;
}

bool ConfinedRoot::IsPlain(std::string_view relative) {
  if (relative.empty()) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    // A trailing separator fails here as well: "a/" leaves an empty component after "a".
    if (component.empty() || component == "." || component == "..") return false;
    if (end == relative.size()) return true;
    start = end + 1;
  }
}

int ConfinedRoot::ParentOf(const std::string& path, std::string& name) {
  const std::string_view relative = RelativeOf(path);
  // The usual path, "name/name/name", is split where it stands; others are
  // first rewritten without empty and "." components.
  if (!IsPlain(relative)) return ParentOfComponents(ComponentsOf(std::string(relative)), name);
  const PathParts parts = SplitAtLastSeparator(relative);
  name = parts.name;
  // A name directly below the root has the root's own descriptor as its parent, which the caller
  // must not close.
  if (!parts.hasSeparator) return root_.Get();
  return OpenParent(parts.directory);
}

int ConfinedRoot::OpenDirectory(const std::string& path) {
  // The parent of a name inside the directory is the directory itself.
  std::string name;
  const int directory = ParentOf(path + "/-", name);
  // The duplicate belongs to the caller and outlasts the cache entry, which a later lookup may
  // close.
  return directory < 0 ? -1 : fcntl(directory, F_DUPFD_CLOEXEC, 0);
}

int ConfinedRoot::ParentOfComponents(std::vector<std::string> components, std::string& name) {
  if (components.empty()) {
    errno = EINVAL;
    return -1;
  }
  for (const std::string& component : components) {
    // The walk never climbs: a ".." would leave the place the text names.
    if (component == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  // The last name is handed back unopened, so it may be missing or be a link; the caller decides
  // how to treat it.
  name = std::move(components.back());
  components.pop_back();
  if (components.empty()) return root_.Get();
  // Joining with single separators gives "a//b/c" and "a/b/c" the same cache key, "a/b".
  std::string parent;
  for (const std::string& component : components) {
    if (!parent.empty()) parent += '/';
    parent += component;
  }
  return OpenParent(parent);
}

int ConfinedRoot::OpenParent(std::string_view relative) {
  // The deepest parent is tried first, as the walk is most often there. A hit drops nothing, so
  // deeper entries stay cached.
  for (auto cached = cached_.rbegin(); cached != cached_.rend(); ++cached) {
    if (relative == cached->relative) return cached->fd.Get();
  }
  const int fd = OpenBeneath(std::string(relative));
  if (fd < 0) return -1;
  // Only the directories `relative` lies inside stay: as deep as the walk is.
  while (!cached_.empty()) {
    const std::string& above = cached_.back().relative;
    // The separator check keeps "ab" from passing as inside "a". With "a", "a/b" and "a/b/c"
    // cached, reaching "a/d" drops the last two and leaves "a", then "a/d".
    if (relative.size() > above.size() && relative[above.size()] == '/' &&
        relative.compare(0, above.size(), above) == 0) {
      break;
    }
    cached_.pop_back();
  }
  cached_.push_back({std::string(relative), UniqueFd(fd)});
  return fd;
}

int ConfinedRoot::OpenBeneath(const std::string& relative) {
  UniqueFd current;
  for (const std::string& piece : PiecesOf(ComponentsOf(relative))) {
    // Each piece starts at the directory the piece before it reached, the first at the root.
    const int base = current.Valid() ? current.Get() : root_.Get();
    int fd = -1;
    if (useOpenat2_) {
      fd = OpenPieceWithOpenat2(base, piece);
      // Only a kernel without the call switches this object to the slower way, for good, and the
      // same piece is then tried again below. Other errors, such as a link on the way, are final.
      if (fd < 0 && errno == ENOSYS) useOpenat2_ = false;
    }
    if (!useOpenat2_) fd = OpenPieceByComponents(base, piece);
    if (fd < 0) return -1;
    current.Reset(fd);
  }
  return current.Release();
}

int ConfinedRoot::OpenPieceWithOpenat2(int base, const std::string& piece) {
  open_how how{};
  how.flags = kDirectoryPathFlags;
  // Links are refused in every component here, whereas O_NOFOLLOW would cover only the last.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = syscall(SYS_openat2, base, piece.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
  // After eight raced lookups the caller gets -1 with errno still EAGAIN.
  return -1;
}

int ConfinedRoot::OpenPieceByComponents(int base, const std::string& piece) {
  UniqueFd current;
  for (const std::string& component : ComponentsOf(piece)) {
    const int from = current.Valid() ? current.Get() : base;
    // One name per call, since O_NOFOLLOW guards only the last component of what it is given.
    const int fd = openat(from, component.c_str(), kDirectoryPathFlags | O_NOFOLLOW);
    if (fd < 0) return -1;
    current.Reset(fd);
    // O_PATH with O_NOFOLLOW could hand back the link itself; never walk through it.
    struct stat status {};
    if (fstat(fd, &status) != 0) return -1;
    if (!S_ISDIR(status.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  return current.Release();
}
