// A client pipeline (gst_parse_launch) whose named appsinks are each pulled by a thread of their
// own, every sample handed to that sink's handler: the benchmark's RTSP clients. The pads of an
// RTSP source named "src" go to its "branch_*" elements (payload_test::RtspBranches).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "payload_test/rtsp_branches.hpp"

namespace system_test {

class PulledPipeline {
 public:
  // The handler must not keep the sample: it is released when the handler returns.
  using Handler = std::function<void(GstSample*)>;

  // Plays `launch` at once. A description that does not parse is reported on standard error
  // and leaves a pipeline that pulls nothing.
  PulledPipeline(const std::string& launch, std::vector<std::pair<std::string, Handler>> sinks) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(launch.c_str(), &error);
    if (error != nullptr) {
      std::fprintf(stderr, "bench: %s\n", error->message);
      g_error_free(error);
      if (pipeline_ != nullptr) gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return;
    }
    for (auto& [name, handler] : sinks) {
      sinks_.push_back({gst_bin_get_by_name(GST_BIN(pipeline_), name.c_str()), std::move(handler)});
    }
    branches_.attach(pipeline_);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    running_ = true;
    for (Sink& sink : sinks_) {
      if (sink.element != nullptr) threads_.emplace_back([this, &sink] { pull(sink); });
    }
  }

  ~PulledPipeline() {
    running_ = false;
    for (std::thread& t : threads_) t.join();
    if (pipeline_ == nullptr) return;
    // The sinks go first: stopping the whole pipeline pauses them before the RTSP source, and a
    // decoder then waiting for a paused sink's preroll holds the stream lock the source needs to
    // pause (the benchmark hung there once).
    for (Sink& sink : sinks_) {
      if (sink.element != nullptr) gst_element_set_state(sink.element, GST_STATE_NULL);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (Sink& sink : sinks_) {
      if (sink.element != nullptr) gst_object_unref(sink.element);
    }
    gst_object_unref(pipeline_);
  }

  PulledPipeline(const PulledPipeline&) = delete;
  PulledPipeline& operator=(const PulledPipeline&) = delete;

 private:
  struct Sink {
    GstElement* element = nullptr;
    Handler handler;
  };

  void pull(Sink& sink) {
    while (running_) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.element), 100 * GST_MSECOND);
      if (s == nullptr) continue;
      sink.handler(s);
      gst_sample_unref(s);
    }
  }

  payload_test::RtspBranches branches_;  // the source's pads (outlives the streaming)
  GstElement* pipeline_ = nullptr;
  std::vector<Sink> sinks_;  // not resized once the threads run: they hold references
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;
};

}  // namespace system_test
