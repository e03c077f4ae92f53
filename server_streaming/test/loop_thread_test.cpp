// The back-ends' GLib loop thread: a stop that comes before the thread has entered its loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "GMainLoopThread.hpp"

using namespace std::chrono_literals;

// A back-end stopped right after its start (a failed start, a restart, a quick endpoint change)
// stops its loop thread even when that thread enters the loop only after the quit: a quit then
// is lost (the run raises the flag again) and the join waited for good.
TEST(GMainLoopThreadTest, AStopBeforeTheThreadEntersItsLoopEndsTheThread) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Detached: a stop that waits for good must fail this test, not hang the program.
  std::thread([done] {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_context_unref(context);
    {
      auto quitIssued = std::make_shared<std::promise<void>>();
      std::shared_future<void> quit = quitIssued->get_future().share();
      GMainLoopThread thread;
      // The thread waits to enter its loop until the stop has told the loop to quit.
      thread.setTestHooks(
          {[quit] { quit.wait_for(120s); }, [quitIssued] { quitIssued->set_value(); }});
      EXPECT_TRUE(thread.start(loop, "test-loop"));
    }  // stops and joins
    g_main_loop_unref(loop);
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready)
      << "a stop issued before the thread entered its loop did not end it";
}
