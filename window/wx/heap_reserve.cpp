#include "window/wx/heap_reserve.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

void ReserveMappedHeap(std::size_t bytes) {
  // Blocks up to well beyond the reserve come from the heap rather than from
  // a mapping of their own, which would be faulted in afresh at every use; and
  // memory freed at the heap's end stays there, already mapped, for the next use.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(16 * bytes));
  // One block of the whole size moves the heap's end out by at least that
  // much; its pages, up to the new end, are mapped in one call. A block that did
  // not come from the end of the heap (an allocator of its own, as under the
  // address sanitizer) is left alone.
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  if (to > from && to - from <= 2 * bytes) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#endif
  // Freed, the block joins the heap's free end, where the next allocations
  // are carved from.
  std::free(block);
}
