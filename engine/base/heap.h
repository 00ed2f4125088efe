#pragma once
// The heap's free memory given back to the system. glibc keeps what a process frees for its next
// allocations, so a burst (a large key list read at sign-in) would stay resident for the whole
// session; trimming returns the free pages. A no-op where the C library has no such call.
namespace heap {

void releaseFree();

// Large buffers (a megabyte or more: a key list, an answer that holds one) get pages of their own,
// handed back the moment they are freed, instead of heap space that glibc would keep and that a
// later, larger buffer could not reuse. Called once at start-up.
void keepLargeBuffersApart();

}  // namespace heap
