#include "base/unique_resource.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#if defined(_WIN32)
#include "platform/windows/base_windows.h"
#endif

namespace velunara {
namespace {

// Resources are numbers; 0 and -1 both mean none, as null and
// INVALID_HANDLE_VALUE do for some Windows handles. Closes are recorded.
std::vector<int> closed;

struct countedTraits {
  using type = int;
  static type empty() { return 0; }
  static bool isEmpty(type r) { return r == 0 || r == -1; }
  static void close(type r) { closed.push_back(r); }
};
using counted = uniqueResource<countedTraits>;

TEST(UniqueResource, ClosesEachResourceOnceWhenItsOwnerLetsGo) {
  struct row {
    const char* what;
    void (*run)();
    std::vector<int> closes;
  };
  const row rows[] = {
      {"destroyed", [] { counted a(1); }, {1}},
      {"empty owners close nothing", [] { counted a, b(0), c(-1); }, {}},
      {"-1 is stored as empty", [] { EXPECT_EQ(counted(-1).get(), 0); }, {}},
      {"reset closes the old one and keeps the new one",
       [] {
         counted a(1);
         a.reset(2);
         EXPECT_EQ(a.get(), 2);
       },
       {1, 2}},
      {"reset to nothing",
       [] {
         counted a(1);
         a.reset();
         EXPECT_FALSE(a);
       },
       {1}},
      {"moved: closed by the new owner only",
       [] {
         counted a(1);
         counted b(std::move(a));
         EXPECT_FALSE(a);
         EXPECT_EQ(b.get(), 1);
       },
       {1}},
      {"assigned over: the old one is closed first",
       [] {
         counted a(1), b(2);
         b = std::move(a);
         EXPECT_EQ(closed, std::vector<int>{2});
       },
       {2, 1}},
      {"released: the caller's to close",
       [] {
         counted a(1);
         EXPECT_EQ(a.release(), 1);
         EXPECT_FALSE(a);
       },
       {}},
  };
  for (const auto& r : rows) {
    closed.clear();
    r.run();
    EXPECT_EQ(closed, r.closes) << r.what;
  }
}

#if defined(_WIN32)
// A failure can be reported after the owners made on the way have closed,
// even when a close fails itself (here on a handle already closed).
TEST(UniqueResource, WindowsHandlesKeepTheLastErrorAcrossTheirClose) {
  const HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(CloseHandle(raw));
  win::handle stale(raw);
  SetLastError(ERROR_SHARING_VIOLATION);
  stale.reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}
#endif

}  // namespace
}  // namespace velunara
