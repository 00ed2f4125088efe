#include "base/resident.h"

#include "base/files.h"
#include "base/heap.h"
#include "base/strings.h"

#if defined(__linux__)
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#endif

namespace resident {

#if defined(__linux__)
namespace {

// Read with plain read(2) and taken apart without a conversion that could throw: a line that
// does not read as expected counts as no debugger.
bool debuggerAttached() {
  auto status = files::read("/proc/self/status");
  if (!status) return false;
  for (const auto& line : str::split(*status, "\n")) {
    if (!line.starts_with("TracerPid:")) continue;
    std::string_view value = str::trimView(std::string_view(line).substr(10));
    return !value.empty() && value != "0";
  }
  return false;
}

// A relocation that writes into code would make a dropped page come back without it.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

struct Walk {
  uintptr_t page = 0;
  bool first = true;
};

int dropCleanSegments(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  // The executable comes first, without a name; shared libraries have their path. The vDSO and
  // anything else without a file behind it is left alone.
  const bool isExecutable = std::exchange(walk.first, false);
  const bool isFile = info->dlpi_name && info->dlpi_name[0] == '/';
  if ((!isExecutable && !isFile) || hasTextRelocations(*info)) return 0;
  const uintptr_t page = walk.page;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // A segment without write permission was never written: relocated data (RELRO) lies in the
    // writable segment even after it is made read-only.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void shed() {
  heap::releaseFree();
  if (debuggerAttached()) return;
  Walk walk{.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE))};
  ::dl_iterate_phdr(dropCleanSegments, &walk);
}

#else

void shed() {
  heap::releaseFree();
}

#endif

}  // namespace resident
