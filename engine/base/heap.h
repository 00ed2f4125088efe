#pragma once
// The heap's free memory given back to the system. glibc keeps what a process frees for its next
// allocations, so a burst (a large key list read at sign-in) would stay resident for the whole
// session; trimming returns the free pages. A no-op where the C library has no such call.
namespace heap {

void releaseFree();

}  // namespace heap
