// Memory given back after sign-in. A process of its own: the allocator's settings changed here
// would otherwise reach every other suite.
#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__GLIBC__)

// Bytes the allocator holds in pages of their own (mmap) right now.
size_t mappedBytes() {
  return ::mallinfo2().hblkhd;
}

long rssAnonKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A block written all through, which the compiler may not elide with its free.
void* touched(size_t bytes) {
  void* p = std::malloc(bytes);
  std::memset(p, 0x5a, bytes);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

TEST(Heap, LargeBufferStaysApartAfterALargerOneIsFreed) {
  heap::keepLargeBuffersApart();
  // glibc on its own raises its threshold to the size of each large buffer freed, so the next
  // buffer of a few megabytes (the second copy of a key list) would land on the heap and stay.
  std::free(touched(16 << 20));
  const size_t before = mappedBytes();
  void* buffer = touched(2 << 20);
  EXPECT_GE(mappedBytes(), before + (2 << 20));
  std::free(buffer);
  EXPECT_EQ(mappedBytes(), before);
}

TEST(Heap, FreedSmallBlocksLeaveTheResidentSet) {
  // Small blocks, each pinned apart from the next, so that freeing them cannot shrink the heap's
  // end by itself: only a trim hands their pages back.
  constexpr int kBlocks = 200;
  constexpr size_t kBlock = 64 << 10;
  std::vector<void*> blocks, pins;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(touched(kBlock));
    pins.push_back(touched(16));
  }
  for (void* b : blocks) std::free(b);
  const long held = rssAnonKB();
  heap::releaseFree();
  const long after = rssAnonKB();
  for (void* p : pins) std::free(p);
  EXPECT_GT(held - after, static_cast<long>(kBlocks * kBlock / 1024 * 3 / 4))
      << "resident anonymous memory " << held << " kB before the trim, " << after << " kB after";
}

#else

TEST(Heap, OnlyWithGlibc) {
  GTEST_SKIP() << "the calls do nothing without glibc";
}

#endif

}  // namespace
