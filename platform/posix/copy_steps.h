// Steps that every file copy on Linux takes, whether the walk copies the file
// or a thread copies it ahead of the walk (ahead/copies_ahead.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

// True when the source was written to while it was being copied (its size or
// last-write time moved since `opened` was read): the copy may then mix old and
// new content, which must never be put in place under the real name. With
// `statusToo`, a change of its permission bits counts as well.
bool ChangedSince(int source, const struct stat& opened, bool statusToo);

// A file system that holds no owners, or not this one, refuses a change of
// owner in one of these ways; the copy then keeps the run's own owner.
bool OwnerRefused(int error);

// How a file's content is copied, judged by its status.
enum class ContentLayout {
  // Its blocks cover its size: copied as it comes (shared extents, the kernel's copy).
  kDense,
  // It holds fewer bytes than its size: only its data is copied, and its holes
  // stay holes where the destination keeps them.
  kSparse,
  // It takes no space, and its size may not be what reading it yields: a file
  // of /proc states 0 bytes, one of /sys a page, and each yields its text. It
  // is read to its end. So is an ordinary empty file, at the cost of one read.
  kReadToEnd,
};

// Whether the blocks of the file of `status` cover its size. The test that
// keeps the common file free of any further call.
bool BlocksCoverSize(const struct stat& status);

// The layout of the open file `fd` of `status`. Only a file that takes no space
// but states a size costs a call: one all hole is sparse, one of /sys is read
// to its end. Leaves the file's position where it was.
ContentLayout LayoutOf(int fd, const struct stat& status);

// Copies the next step of at most `limit` bytes from `from` to `to`, from
// their current positions: in the kernel (copy_file_range) while `inKernel`
// holds, else through `buffer` of `bufferBytes`, made at its first use.
// `inKernel` turns false for good where the kernel cannot copy between the
// two (other file systems, a kernel without the call). The count, 0 at the
// end, or -1 with errno set.
ssize_t CopyStep(int from, int to, std::size_t limit, bool& inKernel,
                 std::unique_ptr<char[]>& buffer, std::size_t bufferBytes);

// Whether the file system that holds `fd` may report a write that failed only
// when the file is closed. A local disk's file system reports one at the write
// itself, or only to fsync, never at a close; there asking costs a tenth of a
// small file's copy and tells nothing. Shares (NFS, SMB) and FUSE file systems
// may. Any file system not known to be local is taken to.
bool CloseMayReportWritesOn(int fd);

// Whether everything written through `fd` reached the file system: 0, or the
// error it reports. A network share or a FUSE file system may accept every
// write at once and report one that failed (a full disk on the server) only
// when the file is closed; a copy must hear of that before it is put in place.
// Asked by closing a duplicate of `fd`, which makes the file system flush as
// a close does while `fd`, and a lock held through it, stay.
int WritesDelivered(int fd);
