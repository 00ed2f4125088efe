#pragma once
// What the engine keeps resident once it is connected. Start-up work (sign-in, TLS, JSON, the
// downloads) runs code from all over the executable and the C library, and the kernel maps a
// file's code in whole large folios as it runs, so nearly all of the engine's 5 MB of code stays in
// its resident set for the whole session although the connected loop runs little of it.
// shed() gives the heap's free memory back and drops the process's mappings of the pages it has
// never written in its executable and the shared libraries it loaded (code and read-only data):
// they are clean copies of the files, which stay in the page cache, and whatever runs later is
// mapped again on first touch at the cost of a minor fault. Writable and relocated pages are left
// alone. Nothing is dropped while a debugger is attached (its breakpoints live in private copies
// of code pages), for objects with text relocations, or where the platform offers no safe way
// (macOS: there it only trims the heap).
namespace resident {

void shed();

}  // namespace resident
