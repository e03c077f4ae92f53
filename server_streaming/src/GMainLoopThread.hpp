#pragma once
// The thread that runs a back-end's GLib main loop, and helpers shared by the UDP sinks.

#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

class GMainLoopThread {
 public:
  GMainLoopThread() = default;
  ~GMainLoopThread();
  GMainLoopThread(const GMainLoopThread&) = delete;
  GMainLoopThread& operator=(const GMainLoopThread&) = delete;

  // Stops what runs, then runs `loop` on a new thread named `name` (at most 15 characters).
  // False for a null loop or no thread.
  bool start(GMainLoop* loop, const char* name);
  // Quits the loop and joins the thread (detaches when called on that thread). The caller holds
  // the mutex or owns the object alone.
  void stopUnlocked();

  // For tests, to force an order: `beforeRun` runs on the new thread before it enters the loop,
  // `afterQuit` in a stop once the loop was told to quit, before the join. Set before start().
  struct TestHooks {
    std::function<void()> beforeRun;
    std::function<void()> afterQuit;
  };
  void setTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  TestHooks hooks_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
};

namespace ServerUtils {

// Destination of a udpsink for a mode word; the multicast hop limit goes to "ttl-mc" (the
// sink's "ttl" is the unicast one).
void configureSinkForMode(GstElement* sink, const std::string& mode, const std::string& host,
                          int port, int ttl);

template <typename T>
void safe_unref(T*& pointer) {
  if (pointer && G_IS_OBJECT(pointer)) g_object_unref(pointer);
  pointer = nullptr;
}

}  // namespace ServerUtils
