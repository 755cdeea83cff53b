// The server's core alone: a call that needs the network thread gives up
// at once when that thread is gone, rather than wait for ever.
#include "core/http/server_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velunara::http::detail {
namespace {

using namespace std::chrono_literals;

// What the server's destructor does to the event loop: no task is posted
// from here on, and the queued ones are dropped unrun with the loop.
void destroyEventLoop(serverCore& core) {
  {
    std::lock_guard lk(core.mu);
    core.ioStopped = true;
  }
  core.work.reset();
  core.acceptRetry.reset();
  core.acceptor.reset();
  core.ioc.reset();
}

TEST(ServerCore, RunOnNetworkGivesUpWhenTheTaskCannotBePosted) {
  auto core = std::make_shared<serverCore>(settings{});
  {
    std::lock_guard lk(core->mu);
    core->ioStopped = true;
  }
  EXPECT_EQ(core->runOnNetwork([] { return 1; }, -1), -1);
}

TEST(ServerCore, RunOnNetworkGivesUpWhenThePostedTaskIsDropped) {
  // No network thread runs the loop: the task waits in the queue until the
  // loop is destroyed.
  auto core = std::make_shared<serverCore>(settings{});
  std::promise<int> result;
  auto got = result.get_future();
  std::thread caller([&] { result.set_value(core->runOnNetwork([] { return 1; }, -1)); });
  std::this_thread::sleep_for(100ms);  // posted by now, in all likelihood
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout) << "nothing ran the task";
  destroyEventLoop(*core);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the caller still waits";
  EXPECT_EQ(got.get(), -1);
  caller.join();
}

TEST(ServerCore, RunOnNetworkReturnsTheTasksResult) {
  auto core = std::make_shared<serverCore>(settings{});
  std::thread loop([&] { core->ioc->run(); });
  EXPECT_EQ(core->runOnNetwork([] { return 7; }, -1), 7);
  core->work.reset();
  core->ioc->stop();
  loop.join();
}

}  // namespace
}  // namespace velunara::http::detail
