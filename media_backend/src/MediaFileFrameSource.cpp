#include "media_backend/MediaFileFrameSource.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "GstSourcePipeline.hpp"
#include "media_backend/GstNv12Sample.hpp"
#include "media_backend/ImageHeader.hpp"
#include "vision/VisionPicture.hpp"

namespace media_backend {

namespace {

constexpr GstClockTime kEosMessageWaitNs = 100000000;

// Decoded pictures at most 8192 px on a side, so at most the pixels of a still image: a file
// can declare any size (a picture file as small as 65 bytes asks its decoder for gigabytes);
// beyond this the decoder's output is refused before it allocates anything.
constexpr int kMaxDecodedSide = 8192;
static_assert(uint64_t{kMaxDecodedSide} * kMaxDecodedSide <= kMaxImagePixels);

MediaFileFrameSourceConfig normalized(const MediaFileFrameSourceConfig& config) {
  MediaFileFrameSourceConfig out = config;
  out.width = gst_source::even_dimension(config.width);
  out.height = gst_source::even_dimension(config.height);
  out.fps = config.fps >= 0.1 ? std::min(config.fps, 240.0) : 0.1;
  return out;
}

bool elementFactoryExists(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

struct MediaFileFrameSource::Impl {
  gst_source::SourcePipeline pipeline;
  MediaFileFrameSourceConfig running;
  std::vector<uint8_t> scratch;
  // The end of the file was reached without looping. Its message is already off the bus, so a
  // later call would wait for it in vain.
  bool ended = false;

  void teardown() {
    pipeline.teardown();
    running = MediaFileFrameSourceConfig{};
    ended = false;
  }

  bool matches(const MediaFileFrameSourceConfig& c) const {
    return pipeline.started() && running.path == c.path && running.width == c.width &&
           running.height == c.height && running.loop == c.loop &&
           std::fabs(running.fps - c.fps) < 1e-6;
  }

  bool start(const MediaFileFrameSourceConfig& c, std::string& error) {
    gst_source::ensure_initialized();
    const char* converter =
        elementFactoryExists("nvvidconv") ? "nvvidconv " : "videoconvert ! videoscale ";
    std::ostringstream text;
    text << "filesrc name=simu_file_src "
         << "! decodebin name=simu_file_decode "
         << "! video/x-raw(ANY),width=(int)[1," << kMaxDecodedSide << "],height=(int)[1,"
         << kMaxDecodedSide << "] "
         << "! queue max-size-buffers=8 "
         << "! " << converter << "! video/x-raw,format=NV12,width=" << c.width
         << ",height=" << c.height << " "
         << "! appsink name=simu_file_sink emit-signals=false sync=false async=false "
         << "max-buffers=2 drop=false";
    const gst_source::StartTexts texts{"failed to create media file GStreamer pipeline",
                                       "GStreamer filesrc not found",
                                       "failed to start media file GStreamer pipeline",
                                       "media file GStreamer pipeline failed during state change"};
    const auto messages = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    if (!pipeline.start(text.str(), "simu_file_src", "location", c.path, "simu_file_sink", messages,
                        texts, error)) {
      return false;
    }
    running = c;
    return true;
  }

  std::shared_ptr<vision::VisionPicture> capture(const MediaFileFrameSourceConfig& config,
                                                 int64_t timeoutNs, std::string& error) {
    const MediaFileFrameSourceConfig c = normalized(config);
    if (c.path.empty()) {
      error = "empty media file path";
      teardown();
      return {};
    }
    std::error_code ec;
    const auto status = std::filesystem::status(c.path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      error = "media file does not exist: " + c.path;
      teardown();
      return {};
    }
    if (ec) {
      // Neither found nor missing (a permission problem on the way, for instance).
      error = "cannot access media file: " + c.path + " (" + ec.message() + ")";
      teardown();
      return {};
    }
    if (!matches(c)) {
      teardown();
      if (!start(c, error)) {
        teardown();
        return {};
      }
    }
    if (ended) return {};
    const auto timeout = static_cast<GstClockTime>(std::max<int64_t>(timeoutNs, 0));
    for (int attempt = 0; attempt < 2; ++attempt) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline.sink()), timeout);
      if (sample != nullptr) {
        auto picture = gst_source::picture_from_nv12_sample(sample, scratch, error);
        gst_sample_unref(sample);
        return picture;
      }
      std::string text;
      // The appsink reports its end of stream a moment before the pipeline posts it; wait for
      // that message briefly so that a loop restarts within this call.
      const GstClockTime wait =
          gst_app_sink_is_eos(GST_APP_SINK(pipeline.sink())) ? kEosMessageWaitNs : 0;
      const GstMessageType type = pipeline.popMessage(
          static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), text, wait);
      if (type == GST_MESSAGE_UNKNOWN) return {};
      if (type == GST_MESSAGE_ERROR) {
        error = text;
        teardown();
        return {};
      }
      if (!c.loop) {
        ended = true;
        return {};
      }
      teardown();
      if (!start(c, error)) {
        teardown();
        return {};
      }
    }
    return {};
  }
};

MediaFileFrameSource::MediaFileFrameSource() : impl_(new Impl) {}

MediaFileFrameSource::~MediaFileFrameSource() {
  stop();
  delete impl_;
}

void MediaFileFrameSource::stop() {
  impl_->teardown();
}

std::shared_ptr<vision::VisionPicture> MediaFileFrameSource::capture(
    const MediaFileFrameSourceConfig& config, int64_t timeoutNs, std::string& error) {
  error.clear();
  return impl_->capture(config, timeoutNs, error);
}

}  // namespace media_backend
