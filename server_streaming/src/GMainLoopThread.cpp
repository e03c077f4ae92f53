#include "GMainLoopThread.hpp"

#include <pthread.h>

#include <chrono>
#include <iostream>
#include <system_error>

GMainLoopThread::~GMainLoopThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopUnlocked();
}

bool GMainLoopThread::start(GMainLoop* loop, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopUnlocked();
  if (!loop) return false;
  loop_ = g_main_loop_ref(loop);
  try {
    thread_ = std::thread([loop, name, beforeRun = hooks_.beforeRun] {
      pthread_setname_np(pthread_self(), name);
      if (beforeRun) beforeRun();
      if (loop) g_main_loop_run(loop);
    });
  } catch (...) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return false;
  }
  // The start returns once the loop runs (the back-ends' first requests then meet a running
  // loop), within a bound: a thread that needs longer is still stopped by its quit source.
  for (int i = 0; i < 5000 && !g_main_loop_is_running(loop); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

namespace {

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

void GMainLoopThread::stopUnlocked() {
  // A quit issued before the thread has entered g_main_loop_run is lost (run raises the flag
  // again) and the join would wait for good: the loop is also asked to quit from inside, by a
  // source it dispatches once it runs.
  GSource* quit = nullptr;
  if (loop_) {
    quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(quit, quitLoop, loop_, nullptr);
    g_source_attach(quit, g_main_loop_get_context(loop_));
    g_main_loop_quit(loop_);
    if (hooks_.afterQuit) hooks_.afterQuit();
  }
  if (thread_.joinable()) {
    try {
      if (pthread_equal(thread_.native_handle(), pthread_self())) {
        thread_.detach();
      } else {
        thread_.join();
      }
    } catch (const std::system_error& e) {
      std::cerr << "[GMainLoopThread] join failed: " << e.what() << std::endl;
      try {
        if (thread_.joinable()) thread_.detach();
      } catch (...) {}
    } catch (...) {
      try {
        if (thread_.joinable()) thread_.detach();
      } catch (...) {}
    }
  }
  if (quit) {
    // Not dispatched when the direct quit ended the loop first: it must not end a later run of
    // the same context.
    g_source_destroy(quit);
    g_source_unref(quit);
  }
  if (loop_) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
}

namespace ServerUtils {

void configureSinkForMode(GstElement* sink, const std::string& mode, const std::string& host,
                          int port, int ttl) {
  if (!sink) return;
  if (mode == "unicast" || mode == "broadcast") {
    g_object_set(sink, "host", host.c_str(), "port", port, nullptr);
  } else if (mode == "multicast") {
    g_object_set(sink, "host", host.c_str(), "port", port, "ttl-mc", ttl, nullptr);
  }
}

}  // namespace ServerUtils
