/*
 * Captures NV12 pictures from a V4L2 camera through a GStreamer pipeline that stays up between
 * calls. Each capture normalizes the wanted settings, rebuilds the pipeline if they differ from
 * the running ones, then waits up to the timeout for a sample. An error, or a warning found when
 * no sample came, tears the pipeline down, so the next capture starts it afresh. Impl holds the
 * pipeline, the settings it runs with and a conversion buffer used again for each frame.
 */
#include "media_backend/V4l2FrameSource.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "GstSourcePipeline.hpp"
#include "media_backend/GstNv12Sample.hpp"
#include "vision/VisionPicture.hpp"

namespace media_backend {

namespace {

V4l2FrameSourceConfig normalized(const V4l2FrameSourceConfig& config) {
  V4l2FrameSourceConfig out = config;
  out.width = gst_source::even_dimension(config.width);
  out.height = gst_source::even_dimension(config.height);
  // The rate is held within 0.1 to 240. A NaN fails the comparison and so also becomes 0.1.
  out.fps = config.fps >= 0.1 ? std::min(config.fps, 240.0) : 0.1;
  return out;
}

}  // namespace

struct V4l2FrameSource::Impl {
  gst_source::SourcePipeline pipeline;
  V4l2FrameSourceConfig running;  // what the pipeline was built for
  std::vector<uint8_t> scratch;

  void teardown() {
    pipeline.teardown();
    running = V4l2FrameSourceConfig{};
  }

  // Expects normalized settings, since running was stored that way; raw ones could differ each
  // time and restart the camera on every capture.
  bool matches(const V4l2FrameSourceConfig& c) const {
    return pipeline.started() && running.devicePath == c.devicePath && running.width == c.width &&
           running.height == c.height && std::fabs(running.fps - c.fps) < 1e-6;
  }

  bool start(const V4l2FrameSourceConfig& c, std::string& error) {
    gst_source::ensure_initialized();
    const auto [num, den] = gst_source::fps_fraction(c.fps);
    std::ostringstream text;
    // Favours fresh frames over complete ones: the leaky queue discards old buffers, and the
    // appsink keeps just the newest. With drop-only, videorate never repeats a frame, so a camera
    // slower than the requested rate simply delivers fewer.
    text << "v4l2src name=simu_v4l_src do-timestamp=true io-mode=2 "
         << "! queue max-size-buffers=2 leaky=downstream "
         << "! videoconvert "
         << "! videoscale "
         << "! videorate drop-only=true "
         << "! video/x-raw,format=NV12,width=" << c.width << ",height=" << c.height
         << ",framerate=" << num << "/" << den << " "
         << "! appsink name=simu_v4l_sink emit-signals=false sync=false async=false "
         << "max-buffers=1 drop=true";
    const gst_source::StartTexts texts{
        "failed to create GStreamer pipeline", "GStreamer v4l2src not found",
        "failed to start GStreamer pipeline", "GStreamer pipeline failed during state change"};
    const auto messages = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    if (!pipeline.start(text.str(), "simu_v4l_src", "device", c.devicePath, "simu_v4l_sink",
                        messages, texts, error)) {
      return false;
    }
    // Recorded only after a successful start; the caller tears down after a failed one.
    running = c;
    return true;
  }
};

V4l2FrameSource::V4l2FrameSource() : impl_(new Impl) {}

V4l2FrameSource::~V4l2FrameSource() {
  stop();
  delete impl_;
}

void V4l2FrameSource::stop() {
  impl_->teardown();
}

std::shared_ptr<vision::VisionPicture> V4l2FrameSource::capture(const V4l2FrameSourceConfig& config,
                                                                int64_t timeoutNs,
                                                                std::string& error) {
  error.clear();
  const V4l2FrameSourceConfig c = normalized(config);
  if (c.devicePath.empty()) {
    error = "empty V4L device path";
    impl_->teardown();
    return {};
  }
  if (!impl_->matches(c)) {
    impl_->teardown();
    if (!impl_->start(c, error)) {
      impl_->teardown();
      return {};
    }
  }
  // A negative timeout becomes 0, a mere poll; cast to the unsigned GstClockTime it would turn
  // into an enormous wait.
  GstSample* sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(impl_->pipeline.sink()),
                                   static_cast<GstClockTime>(std::max<int64_t>(timeoutNs, 0)));
  if (sample != nullptr) {
    auto picture = gst_source::picture_from_nv12_sample(sample, impl_->scratch, error);
    // The pulled sample belongs to this function, so it is released whether or not the conversion
    // gave a picture.
    gst_sample_unref(sample);
    return picture;
  }
  std::string text;
  const GstMessageType type = impl_->pipeline.popMessage(
      static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING), text);
  // With no message waiting this was a plain timeout: the result is empty, error stays empty and
  // the pipeline keeps running.
  if (type != GST_MESSAGE_UNKNOWN) {
    error = text;
    impl_->teardown();
  }
  return {};
}

}  // namespace media_backend
