// The handler thread pool: threads are reused, a task never waits for one,
// and idle ones end.

#include "core/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/waiting.h"

namespace velunara::http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using velunara::testing::eventually;

TEST(WorkerPool, ReusesAnIdleThread) {
  workerPool pool;
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
      ++done;
    }));
    // The next task comes once this one's thread is idle again.
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1 && pool.idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, BlockedTasksNeverDelayOthers) {
  workerPool pool;
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  constexpr int n = 12;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(pool.run([&] {
      ++blocked;
      eventually([&] { return release.load(); }, 10s);
    }));
  }
  // Every task runs at once, each on a thread of its own.
  ASSERT_TRUE(eventually([&] { return blocked.load() == n; }));
  EXPECT_EQ(pool.threads(), std::size_t(n));
  std::atomic<bool> quick{false};
  ASSERT_TRUE(pool.run([&] { quick = true; }));
  EXPECT_TRUE(eventually([&] { return quick.load(); }));
  release = true;
  EXPECT_TRUE(eventually([&] { return pool.idle() == std::size_t(n + 1); }));
}

TEST(WorkerPool, IdleThreadsEnd) {
  workerPool pool(50ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run([&] {
    std::this_thread::sleep_for(20ms);
    ++done;
  }));
  ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // A task after that starts a thread again.
  ASSERT_TRUE(pool.run([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done.load() == 4; }));
}

// What an idle thread holds per thread (a library's thread-local state, for
// one) is gone once the pool is: its end joins the idle threads.
std::atomic<int> threadEnds{0};
struct threadEndCounter {
  ~threadEndCounter() { ++threadEnds; }
};
thread_local threadEndCounter counter;

TEST(WorkerPool, EndJoinsIdleThreads) {
  threadEnds = 0;
  {
    workerPool pool;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run([&] {
      (void)&counter;  // makes the thread-local exist on this thread
      std::this_thread::sleep_for(20ms);
      ++done;
    }));
    ASSERT_TRUE(eventually([&] { return pool.idle() == 3; }));
  }
  EXPECT_EQ(threadEnds.load(), 3) << "right after the pool's end, without waiting";
}

TEST(WorkerPool, OutlivedByItsThreads) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    workerPool pool;
    ASSERT_TRUE(pool.run([release, finished] {
      eventually([&] { return release->load(); }, 10s);
      *finished = true;
    }));
    ASSERT_TRUE(pool.run([] {}));
    std::this_thread::sleep_for(20ms);
  }
  // The pool is gone; its busy thread finishes its task all the same.
  *release = true;
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(WorkerPool, DestroyedOnItsOwnThread) {
  auto pool = std::make_shared<workerPool>();
  std::atomic<bool> ran{false};
  workerPool* p = pool.get();
  // The task holds the last reference, so the pool ends on its own thread.
  ASSERT_TRUE(p->run([pool = std::move(pool), &ran]() mutable {
    ran = true;
  }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace velunara::http
