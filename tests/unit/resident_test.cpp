// What the connected engine lets go of: the pages of code it is not running leave the resident set,
// and everything still works afterwards, the relocated tables of pointers included.
#include "base/resident.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

long statusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const = 0;
};
struct Square : Shape {
  int corners() const override { return 4; }
};
struct Triangle : Shape {
  int corners() const override { return 3; }
};

int twice(int x) {
  return 2 * x;
}
int negate(int x) {
  return -x;
}
// A table of pointers in relocated read-only data: dropped instead of kept, its entries would come
// back unrelocated and every call through it would crash.
int (*const kOperations[])(int) = {twice, negate};

TEST(Resident, ShedDropsCodePagesAndTheProgramRunsOn) {
#if !defined(__linux__)
  GTEST_SKIP() << "only the heap is trimmed here";
#endif
  // Run code from all over the test binary first, as start-up does in the engine.
  std::map<std::string, std::function<int(int)>> ops{{"twice", twice}, {"negate", negate}};
  std::unique_ptr<Shape> shapes[] = {std::make_unique<Square>(), std::make_unique<Triangle>()};
  const long before = statusKB("RssFile");
  ASSERT_GT(before, 0);

  resident::shed();
  const long after = statusKB("RssFile");
  EXPECT_LT(after, before / 2) << "file-backed resident set " << before << " kB before, " << after
                               << " kB after";

  // Code, virtual calls and tables of pointers all work as before.
  EXPECT_EQ(ops.at("twice")(21), 42);
  EXPECT_EQ(kOperations[1](7), -7);
  EXPECT_EQ(shapes[0]->corners() + shapes[1]->corners(), 7);
  testing::internal::CaptureStdout();
  std::printf("still here\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "still here\n");
  resident::shed();  // twice is harmless
  EXPECT_EQ(kOperations[0](kOperations[1](3)), -6);
}

}  // namespace
