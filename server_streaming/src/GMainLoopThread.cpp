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
    thread_ = std::thread([loop, name] {
      pthread_setname_np(pthread_self(), name);
      if (loop) g_main_loop_run(loop);
    });
  } catch (...) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return false;
  }
  // A quit issued before g_main_loop_run has started is lost (run raises the flag again), so
  // the start returns only once the loop runs.
  for (int i = 0; i < 5000 && !g_main_loop_is_running(loop); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void GMainLoopThread::stopUnlocked() {
  if (loop_) g_main_loop_quit(loop_);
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
      } catch (...) {
      }
    } catch (...) {
      try {
        if (thread_.joinable()) thread_.detach();
      } catch (...) {
      }
    }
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
