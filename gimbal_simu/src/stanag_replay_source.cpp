/*
 * Serves, frame by frame, the KLV metadata units of a transport stream file, read through a
 * GStreamer pipeline, and decodes such units into optional numeric fields. A frame request starts
 * or restarts the pipeline when the path, loop flag or frame rate differs from the running one,
 * pulls new units into a cache and searches that cache by time. Cached units stay until a reset,
 * so once the end has been read, looping works from memory. GStreamer's streaming thread shares
 * just one atomic flag with the caller, and decoding is a separate step that uses no pipeline
 * state.
 */
#include "gimbal_simu/stanag_replay_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "tagweave/KlvDecoder.hpp"

namespace gimbal_simu {

namespace {

// A unit may lie up to 50 ms after the frame's own time and still be chosen for it.
constexpr uint64_t kLookAheadNs = 50'000'000;
// Bounds the work of one frame request, so a fast demultiplexer cannot make a single call read the
// whole file.
constexpr int kMaxPullsPerFrame = 256;
constexpr GstClockTime kFirstPullWaitNs = 2'000'000;
constexpr GstClockTime kStateWaitNs = 500'000'000;
constexpr double kDefaultFps = 30.0;

// Keeps the frame period finite and non-zero: NaN and infinity become 30, -5 becomes 0.1 and 1000
// becomes 240.
double clampFps(double fps) {
  if (!std::isfinite(fps)) return kDefaultFps;
  return std::clamp(fps, 0.1, 240.0);
}

// Judges by the extension alone, ignoring case, so "flight.TS" passes; the content is not looked
// at.
bool isTransportStream(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The cast to unsigned char matters because std::tolower is undefined for negative char values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".ts" || ext == ".m2ts" || ext == ".mts" || ext == ".mpegts";
}

void ensureGstInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// "message (debug text)", or the debug text alone when the message is empty.
std::string errorText(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  // The call hands over ownership of both strings, hence the frees below. g_free accepts null, but
  // g_error_free does not and needs its check.
  gst_message_parse_error(message, &error, &debug);
  std::string text = error && error->message ? error->message : "";
  const std::string detail = debug ? debug : "";
  if (text.empty()) {
    text = detail;
  } else if (!detail.empty()) {
    text += " (" + detail + ")";
  }
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

// The first error waiting on the pipeline's bus, or `fallback`.
std::string popBusError(GstElement* pipeline, const std::string& fallback) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return fallback;
  std::string text = fallback;
  // The filtered pop discards the messages it skips on the way to the first error.
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    const std::string found = errorText(message);
    if (!found.empty()) text = found;
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return text;
}

// Gives nullopt for a missing key or a non-finite number, so callers can tell "not sent" from a
// real zero.
std::optional<double> read_finite_double(const SwJsonObject& object, const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  double value = 0.0;
  switch (it->second.type()) {
    case SwJsonValue::Double:
    case SwJsonValue::Integer:
    case SwJsonValue::Bool:
      value = it->second.toDouble();
      break;
    default:
      value = 0.0;
      break;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

struct StanagReplaySource::Impl {
  // The time counts from the first timed unit of the stream and means something only when
  // has_timestamp is set.
  struct KlvSample {
    std::vector<uint8_t> bytes;
    uint64_t timestamp_ns = 0;
    bool has_timestamp = false;
  };

  // Each of these pointers holds its own reference, which reset() drops.
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* sink = nullptr;
  // Settings the running pipeline was started with, frame rate already clamped; a request that
  // differs from them forces a restart.
  StanagReplaySourceConfig active{};
  std::vector<KlvSample> samples;
  std::optional<uint64_t> time_base;
  // Known only after the end of the stream, and only if the last unit has a time.
  std::optional<uint64_t> duration;
  bool started = false;
  bool end_of_stream = false;
  // Set on the streaming thread once the file's end has reached the sink.
  std::atomic<bool> delivered_all{false};

  ~Impl() { reset(); }

  // Runs on a GStreamer streaming thread, so it touches nothing but the atomic. Returning OK lets
  // the event travel on to the sink.
  static GstPadProbeReturn onSinkEvent(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstEvent* event = gst_pad_probe_info_get_event(info);
    if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
      static_cast<std::atomic<bool>*>(user)->store(true);
    }
    return GST_PAD_PROBE_OK;
  }

  // Works on a half-built pipeline and may be called repeatedly, since each pointer is checked and
  // then nulled. The pipeline goes to NULL first: GStreamer requires that before the last
  // reference is dropped, and it ends the streaming thread's use of delivered_all before that flag
  // is cleared.
  void reset() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_element_get_state(pipeline, nullptr, nullptr, kStateWaitNs);
    }
    if (source) gst_object_unref(source);
    if (sink) gst_object_unref(sink);
    if (pipeline) gst_object_unref(pipeline);
    source = sink = pipeline = nullptr;
    samples.clear();
    time_base.reset();
    duration.reset();
    active = StanagReplaySourceConfig{};
    started = false;
    end_of_stream = false;
    delivered_all = false;
  }

  // On failure this may leave a partly built pipeline in the members; the caller must then call
  // reset().
  bool start(const StanagReplaySourceConfig& config, std::string& error) {
    ensureGstInitialised();
    // Finding the factory returns a reference that is not needed further. Asking first gives a
    // clearer error than a failed pipeline parse.
    if (GstElementFactory* demux = gst_element_factory_find("tsdemux")) {
      gst_object_unref(demux);
    } else {
      error = "GStreamer tsdemux is not available for STANAG replay";
      return false;
    }
    // The KLV branch runs unpaced by the clock (sync=false) and holds up to 256 units in the queue
    // plus 512 in the appsink before it blocks. The second branch drains another stream into a
    // fakesink through a leaky queue, so that it does not hold the demultiplexer back.
    const std::string description =
        "filesrc name=stanag_replay_src "
        "! tsdemux name=stanag_replay_demux "
        // The caps stand unquoted: GStreamer's parser takes a quoted caps filter as a syntax error.
        "stanag_replay_demux. ! meta/x-klv "
        // Not leaky, and no time or byte limit: a full sink holds the demultiplexer back instead
        // of dropping units (the queue's default 1 s limit alone dropped most of a flight).
        "! queue max-size-buffers=256 max-size-time=0 max-size-bytes=0 "
        "! appsink name=stanag_replay_klv_sink emit-signals=false sync=false async=false "
        "max-buffers=512 drop=false "
        "stanag_replay_demux. ! queue max-size-buffers=4 leaky=downstream "
        "! fakesink sync=false async=false";
    GError* parse_error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &parse_error);
    // gst_parse_launch can return a pipeline together with an error; both cases count as failure.
    if (parse_error || !pipeline) {
      error = parse_error && parse_error->message
                  ? parse_error->message
                  : "failed to create STANAG replay GStreamer pipeline";
      if (parse_error) g_error_free(parse_error);
      return false;
    }
    source = gst_bin_get_by_name(GST_BIN(pipeline), "stanag_replay_src");
    if (!source) {
      error = "STANAG replay filesrc not found";
      return false;
    }
    // Set as a property rather than pasted into the description, so spaces or quotes in the path
    // never reach the launch parser.
    g_object_set(source, "location", config.path.c_str(), nullptr);
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "stanag_replay_klv_sink");
    if (!sink) {
      error = "STANAG replay KLV appsink not found";
      return false;
    }
    // The probe goes in before PLAYING, so the end of even a very short file is noticed. It keeps
    // the address of delivered_all, which is why the pipeline must stop before Impl goes away.
    if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSinkEvent, &delivered_all,
                        nullptr);
      gst_object_unref(pad);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error = popBusError(pipeline, "failed to start STANAG replay GStreamer pipeline");
      return false;
    }
    // Only an outright failure rejects the start. A pipeline still changing state after 500 ms
    // counts as started, and later errors arrive through the bus.
    if (gst_element_get_state(pipeline, nullptr, nullptr, kStateWaitNs) ==
        GST_STATE_CHANGE_FAILURE) {
      error = popBusError(pipeline, "STANAG replay GStreamer pipeline failed during state change");
      return false;
    }
    active = config;
    started = true;
    return true;
  }

  // Reads what the demultiplexer has delivered up to `limit`, at most 256 units per call.
  void pull(uint64_t limit, uint64_t period, std::string& error) {
    for (int i = 0; i < kMaxPullsPerFrame; ++i) {
      // Once the newest cached unit lies past the limit there is enough data for this frame. With
      // a limit of 90 ms and a newest unit at 120 ms, the call returns without waiting.
      if (!samples.empty() && samples.back().has_timestamp && samples.back().timestamp_ns > limit)
        return;
      // Only the first pull waits, 2 ms at most; the others take what is already queued, so a
      // frame is not held up.
      GstSample* sample =
          gst_app_sink_try_pull_sample(GST_APP_SINK(sink), i == 0 ? kFirstPullWaitNs : 0);
      // No sample means either that nothing is ready yet or that the stream has ended or failed;
      // the bus tells which.
      if (!sample) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message =
            bus ? gst_bus_pop_filtered(
                      bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))
                : nullptr;
        if (bus) gst_object_unref(bus);
        if (!message) return;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
          end_of_stream = true;
          // The last unit is taken to last one frame period: at 25 fps, a last unit at 9.96 s
          // gives a duration of 10 s.
          if (!samples.empty() && samples.back().has_timestamp) {
            duration = samples.back().timestamp_ns + period;
          }
        } else {
          // The cache stays usable after an error, so the request can return a unit and an error
          // text together.
          error = errorText(message);
        }
        gst_message_unref(message);
        return;
      }
      store(sample, period);
      gst_sample_unref(sample);
    }
  }

  void store(GstSample* sample, uint64_t period) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    KlvSample entry;
    // The bytes are copied because the mapped memory is valid only until the unmap.
    entry.bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    if (entry.bytes.empty()) return;
    // Presentation time is preferred and decoding time is the substitute.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time)) time = GST_BUFFER_DTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(time)) {
      if (!time_base) time_base = time;
      // A unit stamped before the base gets 0, as the unsigned subtraction would otherwise wrap to
      // a huge time.
      entry.timestamp_ns = time >= *time_base ? time - *time_base : 0;
      entry.has_timestamp = true;
    } else if (!samples.empty() && samples.back().has_timestamp) {
      // A unit without a time follows its predecessor by one period, for example 80 ms then 120 ms
      // at 25 fps. Untimed units can therefore stand only at the front of the cache.
      entry.timestamp_ns = samples.back().timestamp_ns + period;
      entry.has_timestamp = true;
    }
    samples.push_back(std::move(entry));
  }
};

StanagReplaySource::StanagReplaySource() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
StanagReplaySource::~StanagReplaySource() = default;

// The next valid request starts the file again from its beginning.
void StanagReplaySource::stop() {
  impl_->reset();
}

// True once the end has reached the sink, which can be before the last units have been pulled into
// the cache.
bool StanagReplaySource::whole_file_delivered() const {
  return impl_->delivered_all.load();
}

// An empty result with an empty error means there is nothing to replay or no unit yet; real
// failures set the error text.
std::optional<std::vector<uint8_t>> StanagReplaySource::sample_for_frame(
    const StanagReplaySourceConfig& requested, uint64_t frame_index, std::string& error) {
  error.clear();
  StanagReplaySourceConfig config = requested;
  // Clamped before the comparison below; otherwise a request for 1000 fps would never match the
  // active 240 and would restart the pipeline on each call.
  config.fps = clampFps(config.fps);
  Impl& impl = *impl_;
  if (config.path.empty() || !isTransportStream(config.path)) {
    impl.reset();
    return std::nullopt;
  }
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::exists(config.path, ec)) {
    impl.reset();
    error = "STANAG replay file does not exist: " + config.path;
    return std::nullopt;
  }
  if (!impl.started || impl.active.path != config.path || impl.active.loop != config.loop ||
      std::fabs(impl.active.fps - config.fps) >= 1e-6) {
    impl.reset();
    if (!impl.start(config, error)) {
      impl.reset();
      return std::nullopt;
    }
  }
  // 30 fps gives 33,333,333 ns.
  const auto period = static_cast<uint64_t>(std::llround(1e9 / config.fps));
  uint64_t target = period * frame_index;
  if (impl.end_of_stream) {
    // With a 10 s duration at 25 fps, frame 260 aims at 10.4 s and wraps to 0.4 s. Without
    // looping, later frames keep getting the last unit. The call that first meets the end still
    // uses the unwrapped time.
    if (config.loop && impl.duration && *impl.duration != 0) target %= *impl.duration;
  } else {
    impl.pull(target + kLookAheadNs, period, error);
    if (impl.end_of_stream && impl.samples.empty()) return std::nullopt;
  }
  const uint64_t limit = target + kLookAheadNs;
  if (impl.samples.empty()) return std::nullopt;
  // The last unit at or before the limit (units without a time count as before it).
  const auto after = std::upper_bound(impl.samples.begin(), impl.samples.end(), limit,
                                      [](uint64_t value, const Impl::KlvSample& s) {
                                        return s.has_timestamp && s.timestamp_ns > value;
                                      });
  // With units at 0, 40, 80 and 120 ms, frame 1 at 25 fps has a limit of 90 ms and gets the 80 ms
  // unit. If even the first unit is later than the limit, that first one is returned.
  const auto chosen = after == impl.samples.begin() ? after : std::prev(after);
  return chosen->bytes;
}

std::optional<StanagReplaySample> decode_stanag_replay_sample(int32_t camera_index,
                                                              const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  // One decoder per thread, built on first use, so threads do not share an instance.
  thread_local const KlvDecoder decoder;
  const auto fields = decoder.decode(bytes);
  StanagReplaySample sample;
  sample.camera_index = camera_index;
  struct Field {
    const char* key;
    // The member pointer lets one loop fill the whole table; a new field needs one more row here.
    std::optional<double> StanagReplaySample::*member;
  };
  static const Field kFields[] = {
      {"UNIX_TIMESTAMP", &StanagReplaySample::unix_timestamp},
      {"SENSOR_HORIZONTAL_FOV", &StanagReplaySample::sensor_horizontal_fov},
      {"SENSOR_VERTICAL_FOV", &StanagReplaySample::sensor_vertical_fov},
      {"SENSOR_RELATIVE_AZIMUTH_ANGLE", &StanagReplaySample::sensor_relative_azimuth_angle},
      {"SENSOR_RELATIVE_ELEVATION_ANGLE", &StanagReplaySample::sensor_relative_elevation_angle},
      {"SENSOR_RELATIVE_ROLL_ANGLE", &StanagReplaySample::sensor_relative_roll_angle},
      {"PLATFORM_HEADING_ANGLE", &StanagReplaySample::platform_heading_angle},
      {"PLATFORM_PITCH_ANGLE", &StanagReplaySample::platform_pitch_angle},
      {"PLATFORM_ROLL_ANGLE", &StanagReplaySample::platform_roll_angle},
      {"SENSOR_LATITUDE", &StanagReplaySample::sensor_latitude},
      {"SENSOR_LONGITUDE", &StanagReplaySample::sensor_longitude},
      {"SENSOR_TRUE_ALTITUDE", &StanagReplaySample::sensor_true_altitude},
      {"FRAME_CENTER_LATITUDE", &StanagReplaySample::frame_center_latitude},
      {"FRAME_CENTER_LONGITUDE", &StanagReplaySample::frame_center_longitude},
      {"FRAME_CENTER_ELEVATION", &StanagReplaySample::frame_center_elevation},
      {"TARGET_LATITUDE", &StanagReplaySample::target_latitude},
      {"TARGET_LONGITUDE", &StanagReplaySample::target_longitude},
      {"TARGET_LOCATION_ELEVATION", &StanagReplaySample::target_location_elevation},
      {"SENSOR_NORTH_VELOCITY", &StanagReplaySample::sensor_north_velocity},
      {"SENSOR_EAST_VELOCITY", &StanagReplaySample::sensor_east_velocity},
      {"PLATFORM_VERTICAL_SPEED", &StanagReplaySample::platform_vertical_speed},
  };
  bool any = false;
  for (const Field& field : kFields) {
    sample.*field.member = read_finite_double(fields, field.key);
    any = any || (sample.*field.member).has_value();
  }
  // A unit with none of the listed fields is rejected, so a returned sample has at least one
  // value.
  if (!any) return std::nullopt;
  sample.valid = true;
  return sample;
}

}  // namespace gimbal_simu
