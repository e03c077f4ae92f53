/*
 * Converts GStreamer samples into NV12 pictures and runs the life cycle of a pipeline built from
 * text. A failed start() leaves whatever it had already created in the members, so teardown() has
 * to follow a failure as well as normal use. Samples go through picture_from_nv12_sample, which
 * maps the buffer, checks it against the layout in its caps and passes the planes on directly or
 * repacked through a scratch vector. Bus messages are popped by popMessage and worded by
 * messageText; failedStart_ uses that same path to explain why a start failed.
 */
#include "media_backend/GstNv12Sample.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>

#include "GstSourcePipeline.hpp"
#include "vision/VisionPicture.hpp"

namespace media_backend::gst_source {

namespace {
// Half a second in nanoseconds; it bounds the wait after PLAYING as well as the one after NULL.
constexpr GstClockTime kStateWaitNs = 500000000;
}

// Concurrent first callers block until gst_init has finished, so each caller returns to an
// initialised library.
void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Rounds down to an even number but never below 2: 1081 gives 1080, 3 gives 2, and 0 also gives 2.
uint32_t even_dimension(uint32_t value) {
  return value < 3 ? 2u : (value & ~1u);
}

// Works in thousandths of a frame per second and reduces the fraction: 29.97 becomes 29970/1000,
// then 2997/100 by the divisor 10, and 30.0 becomes 30/1. Rates are held between 1/10 and 240/1,
// so the numerator is never zero.
std::pair<int, int> fps_fraction(double fps) {
  long millihertz;
  // The negated comparison is deliberate: `fps < 0.1` is false for NaN and would let it reach
  // lround.
  if (!(fps >= 0.1)) {  // also a NaN rate
    millihertz = 100;
  } else if (fps > 240.0) {
    millihertz = 240000;
  } else {
    millihertz = std::lround(fps * 1000.0);
  }
  const long g = std::gcd(millihertz, 1000L);
  return {static_cast<int>(millihertz / g), static_cast<int>(1000 / g)};
}

// Returns an empty pointer with `error` set on failure; a null sample is accepted and reported as
// missing its buffer. `scratch` belongs to the caller so that its capacity can be reused from
// sample to sample.
std::shared_ptr<vision::VisionPicture> picture_from_nv12_sample(GstSample* sample,
                                                                std::vector<uint8_t>& scratch,
                                                                std::string& error) {
  GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
  GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
  if (buffer == nullptr || caps == nullptr) {
    error = "GStreamer sample is missing buffer or caps";
    return {};
  }
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) {
    error = "failed to parse GStreamer video caps";
    return {};
  }
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12) {
    error = "GStreamer sample is not NV12";
    return {};
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    error = "failed to map GStreamer buffer";
    return {};
  }
  std::shared_ptr<vision::VisionPicture> picture;
  const uint32_t width = static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
  // An odd height loses its last row. With caps of 1081 rows GStreamer places chroma after 1082
  // luma rows, so the contiguity test below fails for 1080 and the planes are repacked.
  const uint32_t height = even_dimension(static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)));
  const uint64_t offset0 = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  const uint64_t offset1 = GST_VIDEO_INFO_PLANE_OFFSET(&info, 1);
  const int stride0 = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  const int stride1 = GST_VIDEO_INFO_PLANE_STRIDE(&info, 1);
  if (stride0 < 1 || stride1 < 1 || width == 0) {
    error = "invalid NV12 layout from GStreamer";
  } else {
    const uint64_t s0 = static_cast<uint64_t>(stride0);
    const uint64_t s1 = static_cast<uint64_t>(stride1);
    // Both planes are counted in whole strides, including the last row. For 1920x1080 with stride
    // 1920 and chroma at 2073600 this gives max(2073600, 2073600 + 540 * 1920) = 3110400 bytes.
    const uint64_t required =
        std::max(offset0 + height * s0, offset1 + static_cast<uint64_t>(height / 2) * s1);
    if (map.size < required) {
      // Direct hand-over needs one shared stride and chroma right behind luma, because
      // fromNv12Host is given a single pointer and a single stride.
      error = "GStreamer NV12 buffer is shorter than its caps layout";
    } else if (offset0 == 0 && s0 == s1 && offset1 == height * s0) {
      picture = vision::VisionPicture::fromNv12Host(map.data, width, height, s0);
      if (!picture) error = "VisionPicture::fromNv12Host failed";
    } else {
      // Tightly packed copy: width * height luma bytes, then half as many of interleaved chroma.
      // `out` runs on from the first loop into the second, so the loop order sets the plane order.
      scratch.resize(static_cast<size_t>(width) * height * 3 / 2);
      uint8_t* out = scratch.data();
      for (uint32_t row = 0; row < height; ++row, out += width) {
        std::memcpy(out, map.data + offset0 + row * s0, width);
      }
      for (uint32_t row = 0; row < height / 2; ++row, out += width) {
        std::memcpy(out, map.data + offset1 + row * s1, width);
      }
      picture = vision::VisionPicture::fromNv12Host(scratch.data(), width, height, width);
      if (!picture) error = "VisionPicture::fromNv12Host failed";
    }
  }
  // The branches above set `error` instead of returning, so that each of them reaches this unmap.
  gst_buffer_unmap(buffer, &map);
  return picture;
}

std::string messageText(GstMessage* message) {
  GError* err = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &err, &debug);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    gst_message_parse_warning(message, &err, &debug);
  } else {
    return {};
  }
  std::string text = (err && err->message) ? err->message : "";
  if (debug != nullptr && debug[0] != '\0') {
    text = text.empty() ? std::string(debug) : text + " (" + debug + ")";
  }
  g_clear_error(&err);
  g_free(debug);
  return text;
}

// `text` is left untouched when no message arrives, and becomes empty for a message that is
// neither an error nor a warning.
GstMessageType SourcePipeline::popMessage(GstMessageType types, std::string& text,
                                          GstClockTime waitNs) {
  if (pipeline_ == nullptr) return GST_MESSAGE_UNKNOWN;
  GstBus* bus = gst_element_get_bus(pipeline_);
  if (bus == nullptr) return GST_MESSAGE_UNKNOWN;
  GstMessage* message = gst_bus_timed_pop_filtered(bus, waitNs, types);
  gst_object_unref(bus);
  if (message == nullptr) return GST_MESSAGE_UNKNOWN;
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  text = messageText(message);
  gst_message_unref(message);
  return type;
}

// May be called repeatedly: the pointers are cleared at the end, so a second call, such as the one
// from the destructor, finds nothing to release.
void SourcePipeline::teardown() {
  if (pipeline_ != nullptr) {
    // A streaming thread waiting for room in the full appsink holds the sink's preroll lock. A
    // state change the pipeline is still finishing on its own thread (its start) waits for that
    // lock while it holds the pipeline's state lock, which the change to NULL needs: nobody
    // pulls any more, and both waited for good (seen once on a loaded machine). Dropping the
    // queued pictures from here on lets that thread go on.
    if (sink_ != nullptr && GST_IS_APP_SINK(sink_))
      gst_app_sink_set_drop(GST_APP_SINK(sink_), TRUE);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_element_get_state(pipeline_, nullptr, nullptr, kStateWaitNs);
  }
  if (source_ != nullptr) gst_object_unref(source_);
  if (sink_ != nullptr) gst_object_unref(sink_);
  if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  source_ = sink_ = pipeline_ = nullptr;
  started_ = false;
}

// Reads the bus without waiting and uses `fallback` if no text is found. It returns false in every
// case so that start() can return its result directly.
bool SourcePipeline::failedStart_(GstMessageType failureMessages, const char* fallback,
                                  std::string& error) {
  std::string text;
  popMessage(failureMessages, text);
  error = text.empty() ? fallback : text;
  return false;
}

// Expects a torn-down object, since the three element pointers are overwritten without releasing
// earlier values.
bool SourcePipeline::start(const std::string& text, const char* sourceName, const char* property,
                           const std::string& value, const char* sinkName,
                           GstMessageType failureMessages, const StartTexts& texts,
                           std::string& error) {
  ensure_initialized();
  GError* parseError = nullptr;
  pipeline_ = gst_parse_launch(text.c_str(), &parseError);
  // gst_parse_launch can return a pipeline together with an error; that also counts as failure,
  // and the pipeline stays in pipeline_ for teardown().
  if (parseError != nullptr || pipeline_ == nullptr) {
    error = parseError != nullptr ? parseError->message : texts.parseFailed;
    g_clear_error(&parseError);
    return false;
  }
  source_ = gst_bin_get_by_name(GST_BIN(pipeline_), sourceName);
  if (source_ == nullptr) {
    error = texts.sourceMissing;
    return false;
  }
  g_object_set(source_, property, value.c_str(), nullptr);
  sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), sinkName);
  if (sink_ == nullptr) {
    error = "GStreamer appsink not found";
    return false;
  }
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return failedStart_(failureMessages, texts.startFailed, error);
  }
  // Only an outright failure ends the start. A pipeline still changing state after the wait
  // reports ASYNC and a live one may report NO_PREROLL; both count as started.
  if (gst_element_get_state(pipeline_, nullptr, nullptr, kStateWaitNs) ==
      GST_STATE_CHANGE_FAILURE) {
    return failedStart_(failureMessages, texts.stateFailed, error);
  }
  started_ = true;
  return true;
}

}  // namespace media_backend::gst_source
