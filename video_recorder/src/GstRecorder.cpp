#include "video_recorder/GstRecorder.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include "media_backend/GstVideoBackend.hpp"
#include "video_recorder/RecorderFileTime.hpp"
#include "rclcpp/logging.hpp"
#include "vision/FrameRecords.hpp"

using media_backend::GstVideoBackend;

namespace {

constexpr uint64_t kSecondNs = 1000000000ULL;
// Audio time stamps this close after the first picture's are taken as the pictures' clock.
constexpr int64_t kSameClockWindowNs = 10 * static_cast<int64_t>(kSecondNs);
constexpr guint kKeyFrameDelayMs = 100;

uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A flush makes a file sink seek back to the start of its file and truncate it: the segment
// being written would lose everything already in it. Its file sinks drop the flush; the NULL
// state still closes the file, which then ends where the muxer's last write ended.
GstPadProbeReturn dropFlush(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_DROP;
}

void keepWrittenSegments(GstElement* splitSink) {
  if (splitSink == nullptr || !GST_IS_BIN(splitSink)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(splitSink));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        GstElement* element = GST_ELEMENT(g_value_get_object(&item));
        if (!GST_IS_BIN(element) && GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK)) {
          GstPad* pad = gst_element_get_static_pad(element, "sink");
          if (pad != nullptr) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, dropFlush, nullptr, nullptr);
            gst_object_unref(pad);
          }
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:  // a second probe on a pad drops the same events: harmless
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

const char* stateChangeName(GstStateChangeReturn ret) {
  switch (ret) {
    case GST_STATE_CHANGE_FAILURE:
      return "FAILURE";
    case GST_STATE_CHANGE_SUCCESS:
      return "SUCCESS";
    case GST_STATE_CHANGE_ASYNC:
      return "ASYNC";
    case GST_STATE_CHANGE_NO_PREROLL:
      return "NO_PREROLL";
    default:
      return "UNKNOWN";
  }
}

bool hasProperty(GstElement* element, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// Asks the encoder for a key frame. The request goes upstream into the encoder's output: an
// upstream event is not serialised with the data, so it never waits for the streaming thread.
// A downstream event into the encoder's input takes that pad's stream lock, which a picture
// holds for as long as the muxer holds the video back (it collects every stream up to the end of
// each group of pictures): the caller, and whoever then joins it, would wait for ever.
// Returns 1 when the encoder took the request, 0 when not, -1 without an encoder output.
int sendForceKeyUnit(GstElement* pipeline, bool allHeaders) {
  if (pipeline == nullptr) return -1;
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  if (encoder == nullptr) return -1;
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  gst_object_unref(encoder);
  if (pad == nullptr) return -1;
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                allHeaders ? TRUE : FALSE, 0);
  const gboolean sent = gst_pad_send_event(pad, event);
  gst_object_unref(pad);
  return sent ? 1 : 0;
}

// The printf format splitmuxsink expands into each segment's name: prefix, then five digits.
std::string segmentLocationFormat(const std::string& prefix) {
  std::string format;
  format.reserve(prefix.size() + 8);
  for (char c : prefix) {
    if (c == '%') format += '%';
    format += c;
  }
  return format + "%05d.ts";
}

template <typename T>
void releaseObject(T*& object) {
  if (object != nullptr) gst_object_unref(object);
  object = nullptr;
}

int64_t bufferTime(GstClockTime t) {
  return GST_CLOCK_TIME_IS_VALID(t) ? static_cast<int64_t>(t) : -1;
}

// The probes compare and set running times: an encoder may shift its output segment (the
// GstVideoEncoder base class moves it 1000 hours ahead so that DTS never goes negative), and
// times taken on its input would then lie 1000 hours before the output segment's start.
GstClockTime toRunningTime(GstPad* pad, GstClockTime position) {
  if (!GST_CLOCK_TIME_IS_VALID(position)) return GST_CLOCK_TIME_NONE;
  GstClockTime runningTime = position;
  if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment != nullptr && segment->format == GST_FORMAT_TIME) {
      runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, position);
    }
    gst_event_unref(event);
  }
  return runningTime;
}

GstClockTime fromRunningTime(GstPad* pad, GstClockTime runningTime) {
  GstClockTime position = runningTime;
  if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment != nullptr && segment->format == GST_FORMAT_TIME) {
      const GstClockTime converted =
          gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, runningTime);
      if (GST_CLOCK_TIME_IS_VALID(converted)) position = converted;
    }
    gst_event_unref(event);
  }
  return position;
}

GstPadProbeReturn onEncoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) pts = GST_BUFFER_DTS(buffer);
  const GstClockTime runningTime = toRunningTime(pad, pts);
  if (!GST_CLOCK_TIME_IS_VALID(runningTime)) return GST_PAD_PROBE_OK;
  static_cast<VideoTimestampSanitizer*>(user)->noteEncoderInput(static_cast<int64_t>(runningTime));
  return GST_PAD_PROBE_OK;
}

// The KLV stream carries one packet per picture at most: mark it sparse so that the muxer does
// not wait for it.
GstPadProbeReturn onKlvEvent(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = gst_pad_probe_info_get_event(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) return GST_PAD_PROBE_OK;
  event = gst_event_make_writable(event);
  GstStreamFlags flags = GST_STREAM_FLAG_NONE;
  gst_event_parse_stream_flags(event, &flags);
  gst_event_set_stream_flags(event, static_cast<GstStreamFlags>(flags | GST_STREAM_FLAG_SPARSE));
  GST_PAD_PROBE_INFO_DATA(info) = event;
  return GST_PAD_PROBE_OK;
}

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

// Parser output: each picture at its own time (see VideoTimestampSanitizer), and its KLV entry
// written beside it.
struct GstRecorderProbes {
  static GstPadProbeReturn onParserOutput(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
    auto* self = static_cast<GstRecorder*>(user);
    self->parserFlowing_.store(true);
    GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    int64_t runningTime = 0;
    int64_t duration = 0;
    self->sanitizer_.retimeOutput(bufferTime(toRunningTime(pad, GST_BUFFER_PTS(buffer))),
                                  bufferTime(toRunningTime(pad, GST_BUFFER_DTS(buffer))),
                                  runningTime, duration);
    const GstClockTime time = fromRunningTime(pad, static_cast<GstClockTime>(runningTime));
    GST_BUFFER_PTS(buffer) = time;
    GST_BUFFER_DTS(buffer) = time;
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration);
    std::lock_guard<std::mutex> lock(self->klvPushMutex_);
    self->klvPictureLeftLocked_(runningTime);
    self->picturesEncoded_ += 1;
    return GST_PAD_PROBE_OK;
  }

  // The video's end of stream has passed the parser: every picture is out, so the KLV stream
  // can end (sent earlier, it would refuse the packets of the pictures still in the encoder).
  static GstPadProbeReturn onParserEvent(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstEvent* event = gst_pad_probe_info_get_event(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    auto* self = static_cast<GstRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->klvPushMutex_);
    self->writeKlvLocked_(true);
    return GST_PAD_PROBE_OK;
  }
};

std::mutex& NvencLifecycleGate::lock() {
  static std::mutex gate;
  return gate;
}

GstRecorder::GstRecorder() {
  resetTiming_();
}

GstRecorder::~GstRecorder() {
  stop();
}

rclcpp::Logger GstRecorder::log() {
  return rclcpp::get_logger("GstRecorder");
}

int64_t GstRecorder::to_running_time(uint64_t t, MonotoneClock& clock) {
  const int64_t time = static_cast<int64_t>(t);
  if (clock.last != 0) {
    const int64_t d = time - clock.last;
    // Repeated, backward or too close: one millisecond after the previous output.
    if (d < 1000000) clock.offset += 1000000 - d;
  }
  const int64_t mapped = clock.offset + time;
  int64_t result = 0;
  const int64_t base = clock.base.load();
  if (base == 0) {
    clock.base.store(mapped);
  } else {
    result = mapped - base;
  }
  clock.last = time;
  clock.lastOut = result;
  return result;
}

void GstRecorder::resetClock(MonotoneClock& clock) {
  clock.base.store(0);
  clock.last = 0;
  clock.offset = 0;
  clock.lastOut = 0;
}

GstRecorder::KlvCounts GstRecorder::klvCounts() const {
  KlvCounts counts;
  counts.written = klvWritten_.load();
  counts.none = klvNone_.load();
  counts.dropped = klvDropped_.load();
  counts.late = klvLate_.load();
  counts.atStop = klvAtStop_.load();
  return counts;
}

void GstRecorder::resetTiming_() {
  capsWidth_ = 0;
  capsHeight_ = 0;
  videoCapsSet_ = false;
  klvCapsSet_ = false;
  audioCapsSet_ = false;
  pipelineActive_ = false;
  needData_ = false;
  parserFlowing_ = false;
  videoAccepted_ = false;
  resetClock(videoClock_);
  resetClock(audioClock_);
  {
    std::lock_guard<std::mutex> lock(cadenceMutex_);
    videoCadence_.reset(fps_);
  }
  sanitizer_.reset(fps_);
  // The callers exclude the pushes and the streaming threads (start, or stop after NULL).
  klvSlots_.clear();
  klvEnded_ = false;
  klvGivenUpStamps_.clear();
  lastEncodedRunningTime_ = 0;
  klvLateUnlogged_ = 0;
  klvLateLoggedAtNs_ = 0;
}

uint64_t GstRecorder::stampInput_(StreamCadence& cadence, uint64_t t, bool detectRate,
                                  uint64_t& interval) {
  std::lock_guard<std::mutex> lock(cadenceMutex_);
  return cadence.stamp(t, fps_, detectRate, steadyNowNs(), interval);
}

bool GstRecorder::start(const std::string& prefix, int32_t splitSeconds, const std::string& codec,
                        int32_t bitrate, int32_t presetLevel, bool withKlv, bool withAudio) {
  if (mainLoop_ != nullptr) {
    RCLCPP_WARN(log(), "[Recorder] already running");
    return false;
  }

  label_ = prefix;
  fps_ = kNominalFps;
  started_ = false;
  stopping_ = false;
  resetTiming_();
  klvWritten_ = 0;
  klvNone_ = 0;
  klvDropped_ = 0;
  klvLate_ = 0;
  klvAtStop_ = 0;
  picturesEncoded_ = 0;
  {
    std::lock_guard<std::mutex> lock(eosMutex_);
    eosReceived_ = false;
    errorReceived_ = false;
    errorText_.clear();
  }
  gst_init(nullptr, nullptr);

  GstVideoBackend& backend = GstVideoBackend::instance();
  GstVideoBackend::EncoderConfig config;
  config.codec = GstVideoBackend::codecFromString(codec) == GstVideoBackend::Codec::H265
                     ? GstVideoBackend::Codec::H265
                     : GstVideoBackend::Codec::H264;
  config.bitrate = bitrate > 0 ? static_cast<uint32_t>(bitrate) : 0u;
  config.controlRate = 1;
  config.presetLevel = presetLevel;
  config.iframeInterval = 15;
  config.idrInterval = 15;

  const uint32_t split = splitSeconds > 1 ? static_cast<uint32_t>(splitSeconds) : 1u;
  const std::string description = backend.recorderPipeline(config, split, withKlv, withAudio);
  if (description.empty()) {
    RCLCPP_ERROR(log(), "[Recorder] no media backend for codec=%s backend=%s",
                 GstVideoBackend::codecName(config.codec), backend.name());
    return false;
  }
  RCLCPP_INFO(log(), "[Recorder] media backend=%s pipeline: %s", backend.name(),
              description.c_str());

  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &error);
  if (parsed == nullptr || error != nullptr) {
    RCLCPP_ERROR(log(), "[Recorder] gst_parse_launch failed: %s",
                 error != nullptr && error->message != nullptr ? error->message : "unknown");
    g_clear_error(&error);
    if (parsed != nullptr) gst_object_unref(parsed);
    return false;
  }
  pipeline_ = GST_ELEMENT(gst_object_ref_sink(parsed));

  GstBin* bin = GST_BIN(pipeline_);
  videoAppsrc_ = gst_bin_get_by_name(bin, "mysrc");
  if (withKlv) klvAppsrc_ = gst_bin_get_by_name(bin, "klvsrc");
  if (withAudio) audioAppsrc_ = gst_bin_get_by_name(bin, "audiosrc");
  parser_ = gst_bin_get_by_name(bin, "vparse");
  splitSink_ = gst_bin_get_by_name(bin, "sink");
  if (videoAppsrc_ == nullptr || splitSink_ == nullptr) {
    RCLCPP_ERROR(log(), "[Recorder] elements not found (videoAppsrc_=%p splitSink_=%p)",
                 static_cast<void*>(videoAppsrc_), static_cast<void*>(splitSink_));
    stop();
    return false;
  }

  if (GstElement* encoder = gst_bin_get_by_name(bin, "enc")) {
    if (hasProperty(encoder, "num-B-Frames")) {
      gst_util_set_object_arg(G_OBJECT(encoder), "num-B-Frames", "0");
    }
    if (hasProperty(encoder, "poc-type"))
      gst_util_set_object_arg(G_OBJECT(encoder), "poc-type", "2");
    if (GstPad* pad = gst_element_get_static_pad(encoder, "sink")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onEncoderInput, &sanitizer_, nullptr);
      gst_object_unref(pad);
    }
    gst_object_unref(encoder);
  }

  // A 1080p NV12 picture (3 MB) is far above appsrc's default byte limit of 200000: whenever one
  // was still queued as the next arrived, appsrc reported "enough data" and the need-data gate
  // refused pictures. A count limit bounds the queue instead.
  g_object_set(videoAppsrc_, "stream-type", 0, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "max-bytes", static_cast<guint64>(0), "max-buffers", static_cast<guint64>(2),
               nullptr);
  g_signal_connect(videoAppsrc_, "need-data", G_CALLBACK(onNeedData_), this);
  g_signal_connect(videoAppsrc_, "enough-data", G_CALLBACK(onEnoughData_), this);

  if (parser_ != nullptr) {
    if (GstPad* pad = gst_element_get_static_pad(parser_, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, GstRecorderProbes::onParserOutput, this,
                        nullptr);
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, GstRecorderProbes::onParserEvent,
                        this, nullptr);
      gst_object_unref(pad);
    }
  }

  // splitmuxsink formats the location with printf for every segment number: a "%" of the prefix
  // would be read as a conversion (a crash at the first segment, "%n" writes memory).
  g_object_set(splitSink_, "location", segmentLocationFormat(prefix).c_str(), nullptr);
  if (hasProperty(splitSink_, "send-keyframe-requests")) {
    g_object_set(splitSink_, "send-keyframe-requests", TRUE, nullptr);
  }
  if (hasProperty(splitSink_, "async-finalize")) {
    g_object_set(splitSink_, "async-finalize", TRUE, nullptr);
  }
  gchar* directory = g_path_get_dirname((prefix + "00000.ts").c_str());
  if (g_mkdir_with_parents(directory, 0755) != 0) {
    RCLCPP_WARN(log(), "[Recorder] g_mkdir_with_parents(%s) a échoué", directory);
  }
  g_free(directory);

  mainContext_ = g_main_context_new();
  mainLoop_ = g_main_loop_new(mainContext_, FALSE);
  if (GstBus* bus = gst_element_get_bus(pipeline_)) {
    if (GSource* watch = gst_bus_create_watch(bus)) {
      g_source_set_callback(watch, G_SOURCE_FUNC(busWatchThunk), this, nullptr);
      busWatchId_ = g_source_attach(watch, mainContext_);
      busWatch_ = watch;  // kept: destroyed by stop
    }
    gst_object_unref(bus);
  }
  if (busWatchId_ == 0) {
    RCLCPP_ERROR(log(), "[Recorder] failed to attach private bus watch");
    stop();
    return false;
  }

  if (klvAppsrc_ != nullptr) {
    if (!klvCapsSet_.load()) {
      setKlvCaps_();
      RCLCPP_INFO(log(), "[Recorder] caps KLV posées");
    }
    if (GstPad* pad = gst_element_get_static_pad(klvAppsrc_, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onKlvEvent, nullptr, nullptr);
      gst_object_unref(pad);
      RCLCPP_INFO(log(), "[Recorder] KLV marqué SPARSE");
    }
  }

  keyFrameTimer_ = g_timeout_source_new(kKeyFrameDelayMs);
  g_source_set_callback(keyFrameTimer_, G_SOURCE_FUNC(keyFrameTimerThunk_), this, nullptr);
  keyFrameTimerId_ = g_source_attach(keyFrameTimer_, mainContext_);

  GstStateChangeReturn ret = GST_STATE_CHANGE_FAILURE;
  {
    std::lock_guard<std::mutex> gate(NvencLifecycleGate::lock());
    RCLCPP_INFO(log(), "[Recorder:%s] setting pipeline PLAYING", label_.c_str());
    ret = gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    RCLCPP_INFO(log(), "[Recorder:%s] pipeline PLAYING returned %s", label_.c_str(),
                stateChangeName(ret));
  }
  if (ret == GST_STATE_CHANGE_FAILURE) {
    RCLCPP_ERROR(log(), "[Recorder:%s] pipeline PLAYING failed", label_.c_str());
    stop();
    return false;
  }

  loopThread_ = std::thread(runLoop_, mainContext_, mainLoop_);
  started_ = true;
  RCLCPP_INFO(log(), "[Recorder] démarré, écriture: %s%%05d.ts", prefix.c_str());
  return true;
}

void GstRecorder::setFailureCallback(FailureCallback callback) {
  std::lock_guard<std::mutex> lock(eosMutex_);
  onFailure_ = std::move(callback);
}

void GstRecorder::runLoop_(GMainContext* context, GMainLoop* loop) {
  pthread_setname_np(pthread_self(), "rec-loop");
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(context);
}

void GstRecorder::onNeedData_(GstElement*, unsigned int, void* self) {
  static_cast<GstRecorder*>(self)->needData_ = true;
}

void GstRecorder::onEnoughData_(GstElement*, void* self) {
  static_cast<GstRecorder*>(self)->needData_ = false;
}

int GstRecorder::keyFrameTimerThunk_(void* self) {
  static_cast<GstRecorder*>(self)->onKeyFrameTimer_();
  return G_SOURCE_REMOVE;
}

void GstRecorder::onKeyFrameTimer_() {
  keyFrameTimerId_ = 0;
  if (stopping_.load()) return;
  const int sent = sendForceKeyUnit(pipeline_, false);
  if (sent >= 0) RCLCPP_INFO(log(), "[Recorder] force-key-unit envoyé: %d", sent);
}

bool GstRecorder::setKlvCaps_() {
  if (klvAppsrc_ == nullptr) return false;
  GstCaps* caps = gst_caps_new_simple("meta/x-klv", "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
  g_object_set(klvAppsrc_, "caps", caps, nullptr);
  gst_caps_unref(caps);
  klvCapsSet_ = true;
  return true;
}

int GstRecorder::busWatchThunk(GstBus*, GstMessage* message, void* user) {
  if (user != nullptr && message != nullptr) {
    static_cast<GstRecorder*>(user)->handleBusMessage(message);
  }
  return TRUE;
}

void GstRecorder::handleBusMessage(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: {
      RCLCPP_INFO(log(), "[Recorder:%s] bus EOS", label_.c_str());
      std::lock_guard<std::mutex> lock(eosMutex_);
      eosReceived_ = true;
      eosCv_.notify_all();
      break;
    }
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (isError) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      const char* text = error != nullptr && error->message != nullptr ? error->message : "unknown";
      const char* details = debug != nullptr ? debug : "-";
      if (isError) {
        RCLCPP_ERROR(log(), "[GstBus] ERROR: %s | %s", text, details);
        FailureCallback failed;
        {
          std::lock_guard<std::mutex> lock(eosMutex_);
          // The first error of a running recording: a later one, or one while stopping,
          // changes nothing the owner does not already know.
          if (!errorReceived_ && !stopping_.load()) failed = onFailure_;
          errorReceived_ = true;
          errorText_ = text;
          eosCv_.notify_all();
        }
        if (failed) failed(text);
      } else {
        RCLCPP_WARN(log(), "[GstBus] WARN: %s | %s", text, details);
      }
      g_clear_error(&error);
      g_free(debug);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      if (pipeline_ == nullptr || GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline_)) break;
      GstState oldState = GST_STATE_VOID_PENDING;
      GstState newState = GST_STATE_VOID_PENDING;
      gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
      pipelineActive_ = newState == GST_STATE_PAUSED || newState == GST_STATE_PLAYING;
      RCLCPP_INFO(log(), "[GstBus] pipeline state: %s -> %s", gst_element_state_get_name(oldState),
                  gst_element_state_get_name(newState));
      break;
    }
    default:
      break;
  }
}

bool GstRecorder::ensureVideoCaps(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(videoPushMutex_);
  return ensureVideoCapsLocked_(width, height);
}

bool GstRecorder::ensureVideoCapsLocked_(int32_t width, int32_t height) {
  if (videoCapsSet_.load() && width == capsWidth_ && height == capsHeight_) return true;
  if (videoAppsrc_ == nullptr) return false;
  GstVideoBackend& backend = GstVideoBackend::instance();
  if (backend.setInputCaps(GST_APP_SRC(videoAppsrc_), width, height, fps_, false, "bt709")) {
    videoCapsSet_ = true;
    capsWidth_ = width;
    capsHeight_ = height;
    RCLCPP_INFO(log(), "[Recorder] video caps set: backend=%s %dx%d", backend.name(), width,
                height);
    return true;
  }
  RCLCPP_WARN(log(), "[Recorder] failed to set video caps for %dx%d", width, height);
  return false;
}

bool GstRecorder::pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs,
                                 uint64_t durationNs, std::shared_ptr<void> keepAlive) {
  std::lock_guard<std::mutex> lock(videoPushMutex_);
  if (!started_.load() || stopping_.load() || videoAppsrc_ == nullptr || !pipelineActive_.load() ||
      !needData_.load() || !frame.valid()) {
    return false;
  }
  if (!ensureVideoCapsLocked_(static_cast<int32_t>(frame.width),
                              static_cast<int32_t>(frame.height))) {
    return false;
  }
  GstBuffer* buffer = GstVideoBackend::instance().wrapFrame(frame, std::move(keepAlive));
  if (buffer == nullptr) {
    RCLCPP_WARN(log(), "[Recorder] media_backend wrapFrame failed fd=%d", frame.fd);
    return false;
  }
  uint64_t interval = 0;
  const uint64_t t = stampInput_(videoCadence_, ptsNs, true, interval);
  const int64_t runningTime = to_running_time(t, videoClock_);
  if (klvAppsrc_ != nullptr) {
    // Noted before the push: the encoder may output the picture before push-buffer returns.
    std::lock_guard<std::mutex> klvLock(klvPushMutex_);
    KlvSlot slot;
    slot.stamp = ptsNs;
    slot.runningTime = runningTime;
    slot.pushedAtNs = steadyNowNs();
    klvSlots_.push_back(std::move(slot));
    while (klvSlots_.size() > kMaxKlvSlots) {
      if (!klvSlots_.front().packet.empty()) klvDropped_ += 1;
      klvSlots_.pop_front();
    }
    decideOverdueKlvLocked_();
  }
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(runningTime);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(runningTime);
  if (durationNs != 0 && durationNs != std::numeric_limits<uint64_t>::max()) {
    GST_BUFFER_DURATION(buffer) = durationNs;
  } else if (interval > 0 && interval < kSecondNs) {
    GST_BUFFER_DURATION(buffer) = interval;
  } else if (fps_ > 0) {
    GST_BUFFER_DURATION(buffer) = kSecondNs / static_cast<uint64_t>(fps_);
  }

  GstFlowReturn flow = GST_FLOW_ERROR;
  g_signal_emit_by_name(videoAppsrc_, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  if (flow == GST_FLOW_OK) {
    videoAccepted_ = true;
    RCLCPP_DEBUG(log(), "[Recorder] push video OK (%ux%u)", frame.width, frame.height);
    return true;
  }
  RCLCPP_WARN(log(), "[Recorder] push video flow=%d", static_cast<int>(flow));
  if (klvAppsrc_ != nullptr) {
    std::lock_guard<std::mutex> klvLock(klvPushMutex_);
    const auto refused = std::find_if(klvSlots_.rbegin(), klvSlots_.rend(), [&](const KlvSlot& s) {
      return s.runningTime == runningTime && !s.emitted;
    });
    if (refused != klvSlots_.rend()) klvSlots_.erase(std::next(refused).base());
  }
  return false;
}

namespace {

GstBuffer* bufferCopy(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? gst_buffer_new() : gst_buffer_new_memdup(bytes.data(), bytes.size());
}

}  // namespace

void GstRecorder::pushInfoTS(const std::vector<uint8_t>& packet, uint64_t ptsNs) {
  std::lock_guard<std::mutex> lock(klvPushMutex_);
  if (!started_.load() || stopping_.load() || klvAppsrc_ == nullptr) return;
  // A picture given up on but not yet written still takes its packet.
  const auto slot = std::find_if(klvSlots_.begin(), klvSlots_.end(), [&](const KlvSlot& s) {
    return (!s.decided || s.givenUp) && s.stamp == ptsNs;
  });
  if (slot == klvSlots_.end()) {
    if (packet.empty()) return;
    if (std::find(klvGivenUpStamps_.begin(), klvGivenUpStamps_.end(), ptsNs) !=
        klvGivenUpStamps_.end()) {
      // Its picture went into the file without it.
      noteLateKlvLocked_();
    } else {
      // Its picture was refused, lost before the encoder, or has had its entry already.
      klvDropped_ += 1;
    }
    return;
  }
  slot->decided = true;
  slot->givenUp = false;
  slot->packet = packet;
  writeKlvLocked_(false);
}

void GstRecorder::klvPictureLeftLocked_(int64_t runningTime) {
  if (klvAppsrc_ == nullptr || klvEnded_) return;
  for (auto it = klvSlots_.begin(); it != klvSlots_.end();) {
    if (it->runningTime == runningTime) {
      it->emitted = true;
    } else if (!it->emitted && it->runningTime < runningTime) {
      // Dropped before the encoder (its leaky input queue): the picture is not in the file.
      if (!it->packet.empty()) klvDropped_ += 1;
      it = klvSlots_.erase(it);
      continue;
    }
    ++it;
  }
  lastEncodedRunningTime_ = std::max(lastEncodedRunningTime_, runningTime);
  decideOverdueKlvLocked_();
}

void GstRecorder::decideOverdueKlvLocked_() {
  if (klvAppsrc_ == nullptr || klvEnded_) return;
  const uint64_t now = steadyNowNs();
  for (KlvSlot& slot : klvSlots_) {
    // The muxer holds the video until every stream has reached it: a caller that never says
    // anything about a picture must not hold the recording back. Both clocks: a starved encoder
    // puts out 700 ms of video in a burst, long before a packet on its way is late. Checked at
    // each picture in and out, so that a muxer holding the encoder back is still let go.
    if (slot.emitted && !slot.decided &&
        lastEncodedRunningTime_ - slot.runningTime >= kKlvDecisionWaitNs &&
        now - slot.pushedAtNs >= static_cast<uint64_t>(kKlvDecisionWaitNs)) {
      slot.decided = true;
      slot.givenUp = true;
    }
  }
  writeKlvLocked_(false);
}

void GstRecorder::writeKlvLocked_(bool endOfStream) {
  if (klvAppsrc_ == nullptr || klvEnded_) return;
  while (!klvSlots_.empty()) {
    KlvSlot& slot = klvSlots_.front();
    if (!slot.emitted && endOfStream) {
      // Still queued before the encoder when the recording stopped: every stop has a few.
      if (!slot.packet.empty()) klvAtStop_ += 1;
      klvSlots_.pop_front();
      continue;
    }
    if (!slot.emitted || (!slot.decided && !endOfStream)) break;
    writeKlvEntryLocked_(slot);
    if (slot.givenUp) {
      klvGivenUpStamps_.push_back(slot.stamp);
      while (klvGivenUpStamps_.size() > kMaxKlvSlots) klvGivenUpStamps_.pop_front();
    }
    klvSlots_.pop_front();
  }
  if (endOfStream) {
    klvEnded_ = true;
    this->endOfStream(klvAppsrc_, "KLV");
  }
}

void GstRecorder::noteLateKlvLocked_() {
  klvLate_ += 1;
  klvLateUnlogged_ += 1;
  constexpr uint64_t kLatePeriodNs = 5 * kSecondNs;
  const uint64_t now = steadyNowNs();
  if (klvLateLoggedAtNs_ != 0 && now - klvLateLoggedAtNs_ < kLatePeriodNs) return;
  klvLateLoggedAtNs_ = now;
  RCLCPP_WARN(log(),
              "[Recorder:%s] %lu recorded picture(s) without their KLV packet: it came more than "
              "%lld ms after the picture",
              label_.c_str(), static_cast<unsigned long>(klvLateUnlogged_),
              static_cast<long long>(kKlvDecisionWaitNs / 1000000));
  klvLateUnlogged_ = 0;
}

void GstRecorder::writeKlvEntryLocked_(const KlvSlot& slot) {
  if (!klvCapsSet_.load()) {
    setKlvCaps_();
    RCLCPP_INFO(log(), "[Recorder] caps KLV posées (late)");
  }
  // A picture without a packet still moves the KLV stream to its time (an empty gap buffer,
  // which the multiplexer writes nothing for): the muxer collects every stream up to the end
  // of each group of pictures, and a KLV stream left behind would hold the video back.
  GstBuffer* buffer = slot.packet.empty()
                          ? gst_buffer_new()
                          : gst_buffer_new_memdup(slot.packet.data(), slot.packet.size());
  if (slot.packet.empty()) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DROPPABLE);
  }
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(slot.runningTime);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(slot.runningTime);
  GstFlowReturn flow = GST_FLOW_ERROR;
  g_signal_emit_by_name(klvAppsrc_, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  if (flow != GST_FLOW_OK) {
    RCLCPP_WARN(log(), "[Recorder] push KLV flow=%d", static_cast<int>(flow));
    if (!slot.packet.empty()) klvDropped_ += 1;
  } else if (slot.packet.empty()) {
    klvNone_ += 1;
  } else {
    klvWritten_ += 1;
  }
}

void GstRecorder::pushAudioOpus(const std::vector<uint8_t>& payload, uint64_t ptsNs,
                                uint64_t durationNs, uint32_t sampleRate, uint8_t channels) {
  std::lock_guard<std::mutex> lock(audioPushMutex_);
  if (!started_.load() || stopping_.load() || audioAppsrc_ == nullptr || !pipelineActive_.load() ||
      !parserFlowing_.load()) {
    return;
  }
  const int32_t channelCount = channels == 0 ? 1 : channels;
  const uint32_t rate = sampleRate == 0 ? 48000u : sampleRate;
  if (!audioCapsSet_.load() || rate != audioCapsRate_ || channelCount != audioCapsChannels_) {
    GstCaps* caps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0,
                                        "channels", G_TYPE_INT, channelCount, "rate", G_TYPE_INT,
                                        static_cast<gint>(rate), nullptr);
    g_object_set(audioAppsrc_, "caps", caps, nullptr);
    gst_caps_unref(caps);
    audioCapsRate_ = rate;
    audioCapsChannels_ = channelCount;
    audioCapsSet_ = true;
  }
  GstBuffer* buffer = bufferCopy(payload);
  const uint64_t pts = ptsNs == 0 ? steadyNowNs() : ptsNs;
  // Audio in the pictures' clock (the node's fallback frames continue its pictures' times) keeps
  // the video's time line; audio of another clock starts its own at its first frame.
  const int64_t videoBase = videoClock_.base.load();
  if (audioClock_.base.load() == 0 && videoBase != 0 && static_cast<int64_t>(pts) >= videoBase &&
      static_cast<int64_t>(pts) - videoBase < kSameClockWindowNs) {
    audioClock_.base.store(videoBase);
  }
  const int64_t runningTime = to_running_time(pts, audioClock_);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(runningTime);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(runningTime);
  if (durationNs != 0) GST_BUFFER_DURATION(buffer) = durationNs;
  GstFlowReturn flow = GST_FLOW_ERROR;
  g_signal_emit_by_name(audioAppsrc_, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  if (flow != GST_FLOW_OK) {
    RCLCPP_WARN(log(), "[Recorder] push audio flow=%d", static_cast<int>(flow));
  }
}

void GstRecorder::requestKeyFrame() {
  std::lock_guard<std::mutex> lock(videoPushMutex_);
  if (!started_.load() || stopping_.load()) return;
  const int sent = sendForceKeyUnit(pipeline_, true);
  if (sent >= 0) RCLCPP_INFO(log(), "[Recorder] force-key-unit sent: %d", sent);
}

void GstRecorder::endOfStream(GstElement* element, const char* name) {
  if (element == nullptr) return;
  const GstFlowReturn flow = gst_app_src_end_of_stream(GST_APP_SRC(element));
  if (flow != GST_FLOW_OK) {
    RCLCPP_WARN(log(), "[Recorder] %s EOS flow=%d", name, static_cast<int>(flow));
  }
}

// A stop without end of stream can close segments the split sink had opened before anything
// reached them (a stalled muxer, a cut end): files of 0 bytes, which hold nothing and which no
// player opens.
void GstRecorder::removeEmptySegments() {
  for (const auto& segment : video_recorder::time::recordingFilesForPrefix(label_)) {
    std::error_code ec;
    if (std::filesystem::file_size(segment.path, ec) != 0 || ec) continue;
    if (std::filesystem::remove(segment.path, ec)) {
      RCLCPP_WARN(log(), "[Recorder:%s] removed the empty segment %s", label_.c_str(),
                  segment.path.filename().c_str());
    }
  }
}

void GstRecorder::stop() {
  const bool wasStarted = started_.exchange(false);
  if (!wasStarted && pipeline_ == nullptr && mainLoop_ == nullptr) return;
  stopping_ = true;
  const char* label = label_.c_str();
  RCLCPP_INFO(log(), "[Recorder:%s] stop()", label);
  if (keyFrameTimer_ != nullptr) {
    g_source_destroy(keyFrameTimer_);
    g_source_unref(keyFrameTimer_);
    keyFrameTimer_ = nullptr;
    keyFrameTimerId_ = 0;
  }

  bool flush = true;
  // Pictures still in the encoder (a loaded machine: none out of it yet) go in through the end
  // of stream, so they are not lost at a stop.
  if (parserFlowing_.load() || videoAccepted_.load()) {
    endOfStream(videoAppsrc_, "video");
    endOfStream(audioAppsrc_, "audio");
    // The KLV stream ends once the video's end of stream has left the parser (onParserEvent).
    std::unique_lock<std::mutex> lock(eosMutex_);
    eosCv_.wait_for(lock, std::chrono::milliseconds(kEosWaitMs),
                    [this] { return eosReceived_ || errorReceived_; });
    if (errorReceived_) {
      RCLCPP_WARN(log(), "[Recorder:%s] EOS wait got ERROR: %s", label,
                  errorText_.empty() ? "unknown" : errorText_.c_str());
    } else if (eosReceived_) {
      flush = false;
    } else {
      RCLCPP_WARN(log(), "[Recorder:%s] EOS timeout after %lld ms; forcing pipeline NULL", label,
                  static_cast<long long>(kEosWaitMs));
    }
  }
  if (flush && pipeline_ != nullptr) {
    RCLCPP_WARN(log(), "[Recorder:%s] flushing pipeline before NULL", label);
    keepWrittenSegments(splitSink_);
    gst_element_send_event(pipeline_, gst_event_new_flush_start());
    gst_element_send_event(pipeline_, gst_event_new_flush_stop(FALSE));
  }

  if (pipeline_ != nullptr) {
    std::lock_guard<std::mutex> gate(NvencLifecycleGate::lock());
    RCLCPP_INFO(log(), "[Recorder:%s] setting pipeline NULL", label);
    const GstStateChangeReturn ret = gst_element_set_state(pipeline_, GST_STATE_NULL);
    RCLCPP_INFO(log(), "[Recorder:%s] pipeline NULL returned %s", label, stateChangeName(ret));
    const GstStateChangeReturn waited =
        gst_element_get_state(pipeline_, nullptr, nullptr, static_cast<GstClockTime>(kNullWaitNs));
    RCLCPP_INFO(log(), "[Recorder:%s] pipeline NULL wait returned %s", label,
                stateChangeName(waited));
  }

  if (pipeline_ != nullptr) removeEmptySegments();

  if (busWatch_ != nullptr) {
    g_source_destroy(busWatch_);
    g_source_unref(busWatch_);
    busWatch_ = nullptr;
  }
  busWatchId_ = 0;
  if (mainLoop_ != nullptr) {
    RCLCPP_INFO(log(), "[Recorder:%s] quitting private loop", label);
    // Quit from inside the loop as well: a quit that comes before the thread has entered the
    // loop would otherwise be lost and the join would wait for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, quitLoop, mainLoop_, nullptr);
    g_source_attach(quit, mainContext_);
    g_source_unref(quit);
    g_main_loop_quit(mainLoop_);
    if (loopThread_.joinable()) {
      RCLCPP_INFO(log(), "[Recorder:%s] joining private loop", label);
      loopThread_.join();
      RCLCPP_INFO(log(), "[Recorder:%s] private loop joined", label);
    }
    g_main_loop_unref(mainLoop_);
    mainLoop_ = nullptr;
  }
  if (mainContext_ != nullptr) {
    g_main_context_unref(mainContext_);
    mainContext_ = nullptr;
  }

  {
    // A push that passed its state tests just before the stop may still hold an element.
    std::scoped_lock pushes(videoPushMutex_, klvPushMutex_, audioPushMutex_);
    releaseObject(videoAppsrc_);
    releaseObject(klvAppsrc_);
    releaseObject(audioAppsrc_);
    releaseObject(parser_);
    releaseObject(splitSink_);
    releaseObject(pipeline_);
    resetTiming_();
  }
  // A warning only for packets lost while recording (a machine too busy to encode every picture,
  // or a packet that came after its picture was written): the analyst's KLV has gaps there.
  const auto written = static_cast<unsigned long>(klvWritten_.load());
  const auto none = static_cast<unsigned long>(klvNone_.load());
  const auto late = static_cast<unsigned long>(klvLate_.load());
  const auto dropped = static_cast<unsigned long>(klvDropped_.load());
  const auto atStop = static_cast<unsigned long>(klvAtStop_.load());
  if (late > 0 || dropped > 0) {
    RCLCPP_WARN(log(),
                "[Recorder:%s] KLV: %lu packet(s) written, %lu picture(s) without one; not "
                "written: %lu late for their recorded picture, %lu of pictures not in the file, "
                "%lu of pictures still queued at the stop",
                label, written, none, late, dropped, atStop);
  } else {
    RCLCPP_INFO(log(),
                "[Recorder:%s] KLV: %lu packet(s) written, %lu picture(s) without one, %lu of "
                "pictures still queued at the stop",
                label, written, none, atStop);
  }
  RCLCPP_INFO(log(), "[Recorder:%s] arrêté", label);
}
