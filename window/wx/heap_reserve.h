// A heap made ready in one step for a process about to allocate a few megabytes
// in many small pieces (the window toolkit's start and its first paint).
#pragma once

#include <cstddef>

// Grows the heap by `bytes`, asks the kernel to map all of its pages at once,
// and keeps that memory and larger blocks in the heap, so that the allocations
// that follow find pages already mapped instead of faulting each one in on first
// touch. Best effort: where the kernel cannot map ahead, memory is faulted in
// on use as before.
void ReserveMappedHeap(std::size_t bytes);
