#include "gimbal_simu/GimbalSimu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/gimbal_control.hpp"
#include "gimbal_simu/range_finder.hpp"
#include "gimbal_simu/simulation_parameters.hpp"
#include "gimbal_simu/stanag_replay_source.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "rcutils/logging.h"

namespace gimbal_simu {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMinHfovDeg = 1.0;
constexpr double kMaxHfovDeg = 170.0;
constexpr double kDefaultFallbackHfovDeg = 60.0;
constexpr double kMinStabilizationPeriodS = 0.02;
constexpr int kThrottleMs = 2000;
constexpr int kDayCamera = 0;
constexpr int kIrCamera = 1;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

rclcpp::QoS frame_qos() {
  return rclcpp::QoS(rclcpp::KeepLast(10)).reliable();
}

// The lens field of view (units of 1e-4 rad), or the camera's fallback when the lens reports
// none, in degrees within 1..170.
double view_hfov_deg(uint16_t lens_1e4_rad, double fallback_deg) {
  const double deg = lens_1e4_rad != 0 ? lens_1e4_rad * 1e-4 * kRadToDeg
                                       : finite_or(fallback_deg, kDefaultFallbackHfovDeg);
  return clamp_value(deg, kMinHfovDeg, kMaxHfovDeg);
}

int32_t saturate_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

double video_output_los_roll_rad(const SimulationState& state) {
  if (!state.flip.flip_active && !state.flip.flip_state) return state.navigation.los_roll_rad;
  return line_of_sight_from_gimbal(line_of_sight_navigation(state), state.pan.position_rad,
                                   state.tilt.position_rad)
      .roll_rad;
}

GimbalSimu::GimbalSimu(const rclcpp::NodeOptions& options)
    : ConfigurableNode("GimbalSimu", options) {
  for (auto& fallback : fallback_hfov_deg_) fallback = kDefaultFallbackHfovDeg;

  registerConfig<std::string>(topic_rx_payload_, "topic_rx_payload",
                              "/gimbal/gimbal_simu/rx_payload",
                              [this](const std::string&) { createKalvoPubSub(); });
  registerConfig<std::string>(topic_tx_payload_, "topic_tx_payload",
                              "/gimbal/gimbal_simu/tx_payload",
                              [this](const std::string&) { createKalvoPubSub(); });
  registerConfig<std::vector<std::string>>(protocol_files_, "protocol_files",
                                           {"config/SorvelProtocol.json"});
  registerConfig<std::string>(default_frame_variant_, "default_frame_variant", "auto");
  registerConfig<bool>(debug_stabilization_, "debug.stabilization", false);
  registerConfig<double>(debug_stabilization_period_s_, "debug.stabilization_period_s", 0.2);

  lrf_injection_enabled_ = declare_parameter<bool>("lrf.injection_udp_enabled", true);
  lrf_injection_port_ = saturate_int32(declare_parameter<int64_t>("lrf.injection_udp_port", 11989));
  // Any host that reaches the port sets the measured range, which flows into the KLV target
  // location and the recordings: only this host may, unless the installation opens it.
  lrf_injection_address_ = declare_parameter<std::string>("lrf.injection_udp_address", "127.0.0.1");

  registerImageConfig(kDayCamera, image_configs_[kDayCamera], "camera0", "/camera0",
                      "/camera0/V4lCapture/image", "bars", 0, false);
  registerImageConfig(kIrCamera, image_configs_[kIrCamera], "camera1", "/camera1",
                      "/camera1/V4lCapture/image", "thermal", 1, true);
  registerZoomConfig();
  simulation_config_ = declareSimulationConfig();

  runtime_ = std::make_unique<SimulationRuntime>(simulation_config_);
  updateImageViewSnapshotLocked();  // no other thread exists yet
  const auto replay = [this](const ImageSimuConfig& config, const std::vector<uint8_t>& packet) {
    applyReplayStanag(config, packet);
  };
  for (int camera = 0; camera < kCameraCount; ++camera) {
    image_simus_[camera] = std::make_unique<ImageSimu>(
        *this, image_configs_[camera], [this, camera] { return imageViewState(camera); }, replay);
  }
  muteCommunicationFor(kActivationMute);
  createKalvoPubSub();
  setupLrfInjectionUdp();
  setupKalvoIo(simulation_config_);
  RCLCPP_INFO(get_logger(), "GimbalSimu Kalvo ready: rx=%s tx=%s", topic_rx_payload_.c_str(),
              topic_tx_payload_.c_str());
  camera_switch_thread_ = std::thread([this] { runCameraSwitch(); });
  // Last, once everything it switches exists.
  orchestrator_ = std::make_unique<SimulationOrchestrator>(
      *this, [] { return providerInfo(); }, [this](bool active) { onSimulationActivity(active); });
}

GimbalSimu::~GimbalSimu() {
  {
    std::lock_guard<std::mutex> lock(camera_switch_mutex_);
    camera_switch_exit_ = true;
  }
  camera_switch_cv_.notify_all();
  if (camera_switch_thread_.joinable()) camera_switch_thread_.join();
  for (auto& camera : image_simus_) {
    if (camera) camera->stop();
  }
  sensor_timer_.reset();
  physics_timer_.reset();
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    subscription_.reset();
    publisher_.reset();
  }
  orchestrator_.reset();
  if (lrf_server_) lrf_server_->close();
  lrf_server_.reset();
  image_simus_[1].reset();
  image_simus_[0].reset();
}

// --- Settings -------------------------------------------------------------------------------

template <typename T>
void GimbalSimu::registerImageField(int camera, const std::string& field, T& member,
                                    const T& default_value) {
  registerConfig<T>(member, image_configs_[camera].name + "." + field, default_value,
                    [this, camera](const T&) { onImageConfigChanged(camera); });
}

void GimbalSimu::registerImageConfig(int camera, ImageSimuConfig& config, const std::string& name,
                                     const std::string& source_namespace, const std::string& topic,
                                     const std::string& pattern, int camera_index, bool infrared) {
  config.name = name;
  registerImageField<bool>(camera, "enabled", config.enabled, true);
  registerImageField<std::string>(camera, "source_namespace", config.source_namespace,
                                  source_namespace);
  registerImageField<std::string>(camera, "topic", config.topic, topic);
  registerImageField<int>(camera, "width", config.width, 1280);
  registerImageField<int>(camera, "height", config.height, 720);
  registerImageField<double>(camera, "fps", config.fps, 30.0);
  registerImageField<std::string>(camera, "pattern", config.pattern, pattern);
  registerImageField<int>(camera, "camera_index", config.camera_index, camera_index);
  registerImageField<std::string>(camera, "camera_name", config.camera_name, name);
  registerImageField<std::string>(camera, "panorama_path", config.panorama_path, "");
  registerImageField<std::string>(camera, "v4l_device_path", config.v4l_device_path,
                                  "/dev/video" + std::to_string(std::max(camera_index, 0)));
  registerImageField<std::string>(camera, "media_path", config.media_path, "");
  registerImageField<bool>(camera, "media_loop", config.media_loop, true);
  registerImageField<double>(camera, "fallback_hfov_deg", config.fallback_hfov_deg, 60.0);
  registerImageField<double>(camera, "panorama_pan_sweep_deg", config.panorama_pan_sweep_deg,
                             360.0);
  registerImageField<double>(camera, "pan_offset_deg", config.pan_offset_deg, 0.0);
  registerImageField<double>(camera, "tilt_offset_deg", config.tilt_offset_deg, 0.0);
  registerImageField<bool>(camera, "infrared", config.infrared, infrared);
  registerImageField<bool>(camera, "time_code", config.time_code, false);
  fallback_hfov_deg_[camera] = config.fallback_hfov_deg;

  // Ids used to go to an input topic of the capture node; the capture's own topic replaced it.
  if (config.topic == "/" + name + "/V4lCapture/simulation_input") {
    updateConfig<std::string>(name + ".topic", "/" + name + "/V4lCapture/image");
  }
}

void GimbalSimu::registerZoomConfig() {
  const auto onChange = [this](const double&) { onZoomConfigChanged(); };
  CameraZoomConfig& day = simulation_config_.day_zoom;
  CameraZoomConfig& ir = simulation_config_.ir_zoom;
  registerConfig<double>(day.wide_hfov_rad, "day_zoom.wide_hfov_rad", 1.2, onChange);
  registerConfig<double>(day.tele_hfov_rad, "day_zoom.tele_hfov_rad", 0.12, onChange);
  registerConfig<double>(day.max_digital_zoom, "day_zoom.max_digital_zoom", 8.0, onChange);
  registerConfig<double>(day.max_hfov_rate_rad_s, "day_zoom.max_hfov_rate_rad_s", 1.6, onChange);
  registerConfig<double>(ir.wide_hfov_rad, "ir_zoom.wide_hfov_rad", 1.8, onChange);
  registerConfig<double>(ir.tele_hfov_rad, "ir_zoom.tele_hfov_rad", 0.18, onChange);
  registerConfig<double>(ir.max_digital_zoom, "ir_zoom.max_digital_zoom", 4.0, onChange);
  registerConfig<double>(ir.max_hfov_rate_rad_s, "ir_zoom.max_hfov_rate_rad_s", 1.4, onChange);
}

SimulationConfig GimbalSimu::declareSimulationConfig() {
  // Plain ROS parameters: a launch override or the default, read once. An override of another
  // type throws here and the node is not constructed.
  struct Declare {
    GimbalSimu& node;
    double alias_default = 0.0;
    void operator()(const char* key, double& value) {
      value = node.declare_parameter<double>(key, value);
    }
    void operator()(const char* key, int32_t& value) {
      value = saturate_int32(node.declare_parameter<int64_t>(key, value));
    }
    void operator()(const char* key, bool& value) {
      value = node.declare_parameter<bool>(key, value);
    }
    void operator()(const char* key, SelectorParameter p) {
      const int64_t v = node.declare_parameter<int64_t>(key, p.value);
      p.value = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, p.max));
    }
    void operator()(const char* key, CountParameter p) {
      const int64_t v = node.declare_parameter<int64_t>(key, static_cast<int64_t>(p.value));
      p.value =
          static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
    }
    void operator()(const char* key, AliasParameter p) {
      if (p.primary) {
        alias_default = node.declare_parameter<double>(key, p.value);
      } else {
        p.value = node.declare_parameter<double>(key, alias_default);
      }
    }
  };
  SimulationConfig config = simulation_config_;
  for_each_simulation_parameter(config, Declare{*this});
  clamp_simulation_rates(config);
  return config;
}

void GimbalSimu::onImageConfigChanged(int camera) {
  fallback_hfov_deg_[camera] = image_configs_[camera].fallback_hfov_deg;
  if (image_simus_[camera]) image_simus_[camera]->configure(image_configs_[camera]);
}

void GimbalSimu::onZoomConfigChanged() {
  if (!runtime_) return;
  std::lock_guard<std::mutex> lock(simulation_mutex_);
  runtime_->update_camera_zoom_config(simulation_config_.day_zoom, simulation_config_.ir_zoom);
  updateImageViewSnapshotLocked();
}

ImageSimuConfig GimbalSimu::imageConfig(int camera) const {
  return image_configs_.at(camera);
}

SimulationProviderInfo GimbalSimu::providerInfo() {
  return {{"/gimbal/set_simulation_mode"},
          {"/camera0/start_stop_capture", "/camera1/start_stop_capture"}};
}

// --- Turret frames --------------------------------------------------------------------------

void GimbalSimu::createKalvoPubSub() {
  if (!runtime_) return;
  std::shared_ptr<rclcpp::Publisher<ByteArray>> publisher =
      create_publisher<ByteArray>(topic_tx_payload_, frame_qos());
  rclcpp::Subscription<ByteArray>::SharedPtr subscription = create_subscription<ByteArray>(
      topic_rx_payload_, frame_qos(),
      [this](ByteArray::ConstSharedPtr message) { onRxPayload(message); });
  std::lock_guard<std::mutex> lock(io_mutex_);
  std::swap(publisher_, publisher);
  std::swap(subscription_, subscription);
  // The replaced handles are released here, after the new ones are in place.
}

void GimbalSimu::setupKalvoIo(const SimulationConfig& config) {
  const double physics_hz = config.physics_rate_hz;
  const double sensor_hz = config.sensor_rate_hz;
  const auto physics_period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / physics_hz));
  const auto sensor_period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / sensor_hz));
  physics_period_s_ = 1.0 / physics_hz;
  // A physics rate no higher than the sensors' is stepped by the sensor tick, just before it
  // samples: a second timer would wake the executor as often again for the same work.
  physics_on_sensor_tick_ = physics_hz <= sensor_hz;
  if (!physics_on_sensor_tick_) {
    physics_timer_ = create_wall_timer(physics_period, [this] { onPhysicsTimer(); });
  }
  sensor_timer_ = create_wall_timer(sensor_period, [this] { onSensorTick(); });
}

void GimbalSimu::onPhysicsTimer() {
  // The simulation follows the steady clock, not the count of ticks: a busy executor or machine
  // delays and drops ticks, and counting them let the simulated clock fall far behind.
  // The first tick steps one period: the executor may start spinning long after construction.
  const int64_t now = steady_now_ns();
  const double elapsed_s = last_physics_tick_ns_ == 0
                               ? physics_period_s_
                               : static_cast<double>(now - last_physics_tick_ns_) * 1e-9;
  last_physics_tick_ns_ = now;
  onPhysicsTick(elapsed_s);
}

void GimbalSimu::onPhysicsTick(double elapsed_s) {
  // The socket is read before the lock is taken: the cameras' replay hook waits for it.
  const std::vector<double> injected = receiveLrfInjectionUdp();
  std::lock_guard<std::mutex> lock(simulation_mutex_);
  pollLrfInjectionUdpLocked(injected);
  runtime_->advance_physics(elapsed_s);
  physics_state_ns_ = last_physics_tick_ns_;
  logStabilizationDebugLocked();
  updateImageViewSnapshotLocked();
}

void GimbalSimu::onSensorTick() {
  if (physics_on_sensor_tick_) onPhysicsTimer();
  Frames frames;
  {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    runtime_->sample_sensors();
    updateImageViewSnapshotLocked();
    frames = runtime_->poll_auto_output();
  }
  sendFrames(frames);
}

void GimbalSimu::onRxPayload(const ByteArray::ConstSharedPtr& message) {
  if (!message) return;
  Frames replies;
  uint64_t invalid = 0;
  uint64_t cut = 0;
  uint64_t skipped = 0;
  {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    const uint64_t before = runtime_->codec().error_count();
    const uint64_t dropped_before = runtime_->protocol().dropped_reply_blocks();
    const uint64_t skipped_before = runtime_->protocol().dropped_command_blocks();
    replies = runtime_->receive_bytes(message->data);
    updateImageViewSnapshotLocked();
    invalid = runtime_->codec().error_count() - before;
    cut = runtime_->protocol().dropped_reply_blocks() - dropped_before;
    skipped = runtime_->protocol().dropped_command_blocks() - skipped_before;
  }
  if (invalid != 0) {
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), kThrottleMs,
                         "Ignored invalid Kalvo frame(s): %zu new invalid frame(s)",
                         static_cast<size_t>(invalid));
  }
  if (cut != 0) {
    RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), kThrottleMs,
        "Status answer cut: %zu block(s) not answered (at most %zu per request and "
        "%zu bytes per physics step)",
        static_cast<size_t>(cut), kalvo::kMaxStatusBlocksPerRequest, kalvo::kReplyBytesPerStep);
  }
  if (skipped != 0) {
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), kThrottleMs,
                         "Command blocks cut: %zu block(s) not acted on (at most %zu per frame and "
                         "%zu per physics step)",
                         static_cast<size_t>(skipped), kalvo::kMaxCommandBlocksPerFrame,
                         kalvo::kCommandBlocksPerStep);
  }
  sendFrames(replies);
}

void GimbalSimu::sendFrames(const Frames& frames) {
  if (frames.empty()) return;
  std::shared_ptr<rclcpp::Publisher<ByteArray>> publisher;
  {
    std::lock_guard<std::mutex> lock(io_mutex_);
    publisher = publisher_;
  }
  if (!publisher) return;
  for (const auto& frame : frames) {
    // While muted the simulation runs and answers; the answers are dropped.
    if (muted()) continue;
    ByteArray message;
    message.data = frame;
    publisher->publish(message);
  }
}

bool GimbalSimu::muted() const {
  return steady_now_ns() < mute_deadline_ns_.load(std::memory_order_relaxed);
}

void GimbalSimu::muteCommunicationFor(std::chrono::milliseconds duration) {
  const int64_t target =
      steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  int64_t current = mute_deadline_ns_.load(std::memory_order_relaxed);
  // A later deadline is never shortened.
  while (current < target &&
         !mute_deadline_ns_.compare_exchange_weak(current, target, std::memory_order_relaxed)) {}
  RCLCPP_INFO(get_logger(), "GimbalSimu communication muted for %.1f s",
              std::chrono::duration<double>(duration).count());
}

void GimbalSimu::onSimulationActivity(bool active) {
  if (active) {
    muteCommunicationFor(kActivationMute);
  } else {
    // No frame is begun from here on; the switch thread joins the frame threads.
    for (auto& camera : image_simus_) camera->requestStop();
  }
  {
    std::lock_guard<std::mutex> lock(camera_switch_mutex_);
    camera_switch_request_ = active;
  }
  camera_switch_cv_.notify_all();
}

bool GimbalSimu::cameraSwitchPending() const {
  std::lock_guard<std::mutex> lock(camera_switch_mutex_);
  return camera_switch_request_.has_value() || camera_switch_busy_;
}

void GimbalSimu::runCameraSwitch() {
  std::unique_lock<std::mutex> lock(camera_switch_mutex_);
  for (;;) {
    camera_switch_cv_.wait(lock, [this] { return camera_switch_exit_ || camera_switch_request_; });
    if (camera_switch_exit_) return;
    const bool active = *camera_switch_request_;
    camera_switch_request_.reset();
    camera_switch_busy_ = true;
    lock.unlock();
    for (auto& camera : image_simus_) {
      if (!active) {
        camera->stop();
      } else if (!camera->running()) {
        camera->stop();  // joins a frame thread asked to stop and not joined yet
        camera->start();
      }
    }
    lock.lock();
    camera_switch_busy_ = false;
  }
}

// --- Range-finder injection -----------------------------------------------------------------

void GimbalSimu::setupLrfInjectionUdp() {
  if (!lrf_injection_enabled_) return;
  const auto port = static_cast<uint16_t>(std::clamp(lrf_injection_port_, 1, 65535));
  lrf_server_ = std::make_unique<LrfInjectionUdpServer>(port, lrf_injection_address_);
  if (lrf_server_->open()) {
    RCLCPP_INFO(get_logger(), "LRF injection UDP ready on port %u", static_cast<unsigned>(port));
  } else {
    RCLCPP_WARN(get_logger(), "LRF injection UDP disabled: bind port %u failed: %s",
                static_cast<unsigned>(port), lrf_server_->last_error().c_str());
    lrf_server_.reset();
  }
}

uint16_t GimbalSimu::lrfInjectionPort() const {
  return lrf_server_ && lrf_server_->is_open() ? lrf_server_->port() : 0;
}

std::vector<double> GimbalSimu::receiveLrfInjectionUdp() {
  if (!lrf_server_ || !lrf_server_->is_open()) return {};
  return lrf_server_->poll();
}

void GimbalSimu::pollLrfInjectionUdpLocked(const std::vector<double>& distances) {
  if (!runtime_ || distances.empty()) return;
  const LrfModel model = runtime_->config().lrf.model;
  if (!lrf_model_present(model)) {
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), kThrottleMs,
                         "Ignored LRF injection measurement %.3f m: no configured LRF",
                         distances.back());
    return;
  }
  // Only the newest distance the range finder can measure is taken: each one is a whole
  // measurement under the simulation lock, and a newer one replaces it at once anyway.
  const double max_range_m = lrf_model_max_range_m(model);
  std::optional<double> newest;
  for (const double distance : distances) {
    if (distance <= max_range_m) {
      newest = distance;
    } else {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), kThrottleMs,
                           "Ignored LRF injection measurement %.3f m: beyond the range finder's "
                           "%.0f m",
                           distance, max_range_m);
    }
  }
  if (newest) runtime_->inject_lrf_measurement(*newest);
}

// --- Camera view ----------------------------------------------------------------------------

void GimbalSimu::applyReplaySample(const StanagReplaySample& sample) {
  if (!sample.valid || !runtime_) return;
  std::lock_guard<std::mutex> lock(simulation_mutex_);
  runtime_->apply_stanag_replay_sample(sample);
  updateImageViewSnapshotLocked();
}

void GimbalSimu::applyReplayStanag(const ImageSimuConfig& config,
                                   const std::vector<uint8_t>& packet) {
  const auto sample = decode_stanag_replay_sample(config.camera_index, packet);
  if (sample) applyReplaySample(*sample);
}

void GimbalSimu::updateImageViewSnapshotLocked() {
  if (!runtime_) return;
  constexpr auto r = std::memory_order_relaxed;
  const SimulationState& s = runtime_->state();
  const NavigationRuntimeState& nav = s.navigation;
  ImageViewSnapshot& v = snapshot_;
  v.los_pan_rad.store(nav.los_yaw_rad, r);
  v.los_tilt_rad.store(nav.los_pitch_rad, r);
  v.los_roll_rad.store(video_output_los_roll_rad(s), r);
  v.pan_rad.store(s.pan.position_rad, r);
  v.tilt_rad.store(s.tilt.position_rad, r);
  v.hfov_deg[kDayCamera].store(
      view_hfov_deg(s.day_camera.hfov_1e4_rad, fallback_hfov_deg_[kDayCamera].load(r)), r);
  v.hfov_deg[kIrCamera].store(
      view_hfov_deg(s.ir_camera.hfov_1e4_rad, fallback_hfov_deg_[kIrCamera].load(r)), r);
  v.state_steady_ns.store(physics_state_ns_, r);
  v.utc_timestamp_us.store(static_cast<int64_t>(nav.utc_time_ms * 1000u), r);
  // Only a UTC time received from the vehicle (or a replayed recording) marks the picture time
  // valid; without one the cameras stamp the system clock.
  v.utc_valid.store(nav.utc_base_valid, r);
  v.platform_roll_rad.store(nav.roll_rad, r);
  v.platform_pitch_rad.store(nav.pitch_rad, r);
  v.platform_yaw_rad.store(nav.yaw_rad, r);
  v.sensor_lat_rad.store(nav.latitude_rad, r);
  v.sensor_lon_rad.store(nav.longitude_rad, r);
  v.sensor_alt_m.store(nav.altitude_m, r);
  // No frame centre while the line of sight does not meet the ground, never the last one met.
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  v.frame_center_lat_rad.store(nav.los_ground_valid ? nav.los_latitude_rad : kNone, r);
  v.frame_center_lon_rad.store(nav.los_ground_valid ? nav.los_longitude_rad : kNone, r);
  v.frame_center_elev_m.store(nav.los_altitude_m, r);
  v.target_lrf_lat_rad.store(nav.target_latitude_rad, r);
  v.target_lrf_lon_rad.store(nav.target_longitude_rad, r);
  v.target_lrf_elev_m.store(nav.target_altitude_m, r);
  v.velocity_north_mps.store(nav.velocity_north_m_s, r);
  v.velocity_east_mps.store(nav.velocity_east_m_s, r);
  v.velocity_down_mps.store(nav.velocity_down_m_s, r);
  // The sensor's own rates, of the angles the picture reports (pan and tilt against the
  // platform), not the vehicle's: a slew shows its speed. The gimbal has no roll axis.
  v.roll_rate_rad_s.store(0.0, r);
  v.elevation_rate_rad_s.store(s.tilt.velocity_rad_s, r);
  v.azimuth_rate_rad_s.store(s.pan.velocity_rad_s, r);
  // The range finder's own result: a measurement it reports as no target shows no range.
  v.laser_range_enabled.store(lrf_reports_target(s, runtime_->config().lrf.model), r);
  v.measured_slant_range_m.store(s.lrf_range_m, r);
  v.nav_sat_count.store(nav.satellite_count, r);
  v.camera_powered[kDayCamera].store(s.day_camera_powered, r);
  v.camera_powered[kIrCamera].store(s.ir_camera_powered, r);
  v.ir_palette_mode.store(s.ir_camera.palette_mode, r);
  v.ir_palette_index.store(s.ir_camera.palette_index, r);
  v.ir_noise.store(s.ir_thermal.noise_level, r);
  v.ir_blur.store(s.ir_nuc.effect_1, r);
  v.ir_jitter.store(s.ir_nuc.effect_2, r);
  v.ir_level_shift.store(s.ir_nuc.effect_3, r);
  v.focus_blur[kDayCamera].store(s.day_camera.blur, r);
  v.focus_blur[kIrCamera].store(s.ir_camera.blur, r);
  v.designator_firing.store(s.striker.firing != 0, r);
  v.designator_code.store(s.striker.code, r);
  v.pointer_emitting.store(s.pointer.emitting, r);
  v.monochrome.store(s.day_camera.monochrome, r);
  v.colour_cast.store(s.day_camera.colour_cast, r);
}

ImageSimuViewState GimbalSimu::imageViewState(int camera) const {
  constexpr auto r = std::memory_order_relaxed;
  const ImageViewSnapshot& v = snapshot_;
  const bool day = camera != kIrCamera;
  const int index = day ? kDayCamera : kIrCamera;
  ImageSimuViewState view;
  view.los_pan_rad = v.los_pan_rad.load(r);
  view.los_tilt_rad = v.los_tilt_rad.load(r);
  view.los_roll_rad = v.los_roll_rad.load(r);
  view.pan_rad = v.pan_rad.load(r);
  view.tilt_rad = v.tilt_rad.load(r);
  view.hfov_deg = v.hfov_deg[index].load(r);
  view.state_steady_ns = v.state_steady_ns.load(r);
  view.utc_timestamp_us = v.utc_timestamp_us.load(r);
  view.utc_valid = v.utc_valid.load(r);
  view.platform_roll_rad = v.platform_roll_rad.load(r);
  view.platform_pitch_rad = v.platform_pitch_rad.load(r);
  view.platform_yaw_rad = v.platform_yaw_rad.load(r);
  view.sensor_lat_rad = v.sensor_lat_rad.load(r);
  view.sensor_lon_rad = v.sensor_lon_rad.load(r);
  view.sensor_alt_m = v.sensor_alt_m.load(r);
  view.frame_center_lat_rad = v.frame_center_lat_rad.load(r);
  view.frame_center_lon_rad = v.frame_center_lon_rad.load(r);
  view.frame_center_elev_m = v.frame_center_elev_m.load(r);
  view.target_lrf_lat_rad = v.target_lrf_lat_rad.load(r);
  view.target_lrf_lon_rad = v.target_lrf_lon_rad.load(r);
  view.target_lrf_elev_m = v.target_lrf_elev_m.load(r);
  view.velocity_north_mps = v.velocity_north_mps.load(r);
  view.velocity_east_mps = v.velocity_east_mps.load(r);
  view.velocity_down_mps = v.velocity_down_mps.load(r);
  view.roll_rate_rad_s = v.roll_rate_rad_s.load(r);
  view.elevation_rate_rad_s = v.elevation_rate_rad_s.load(r);
  view.azimuth_rate_rad_s = v.azimuth_rate_rad_s.load(r);
  view.laser_range_enabled = v.laser_range_enabled.load(r);
  view.measured_slant_range_m = v.measured_slant_range_m.load(r);
  view.nav_sat_count = v.nav_sat_count.load(r);
  view.camera_powered = v.camera_powered[index].load(r);
  view.focus_blur = v.focus_blur[index].load(r);
  view.designator_firing = v.designator_firing.load(r);
  view.designator_code = v.designator_code.load(r);
  if (day) {
    view.pointer_emitting = v.pointer_emitting.load(r);
    view.monochrome = v.monochrome.load(r);
    view.colour_cast = v.colour_cast.load(r);
  } else {
    view.ir_palette_mode = v.ir_palette_mode.load(r);
    view.ir_palette_index = v.ir_palette_index.load(r);
    view.ir_noise = v.ir_noise.load(r);
    view.ir_blur = v.ir_blur.load(r);
    view.ir_jitter = v.ir_jitter.load(r);
    view.ir_level_shift = v.ir_level_shift.load(r);
  }
  return view;
}

// --- Stabilisation debug line ---------------------------------------------------------------

void GimbalSimu::logStabilizationDebugLocked() {
  if (!debug_stabilization_ || !runtime_) return;
  const SimulationState& s = runtime_->state();
  if (s.time_s + 1e-9 < next_stabilization_log_s_) return;
  next_stabilization_log_s_ =
      s.time_s + std::max(debug_stabilization_period_s_, kMinStabilizationPeriodS);
  if (!rcutils_logging_logger_is_enabled_for(get_logger().get_name(), RCUTILS_LOG_SEVERITY_INFO))
    return;

  const NavigationRuntimeState& nav = s.navigation;
  const VelocityControlState& vc = s.velocity_control;
  const ResamplerStatistics& rs = runtime_->resampler_statistics();
  const auto deg = [](double rad) { return rad * kRadToDeg; };
  const double nav_yaw = wrap_pi(nav.yaw_rad);
  const double imu_yaw = s.imu_attitude.filtered_attitude[2];
  const double nav_pitch = wrap_pi(nav.pitch_rad);
  const double imu_pitch = s.imu_attitude.filtered_attitude[1];
  RCLCPP_INFO(
      get_logger(),
      "stab_debug sim=%.3f mode=%u gyro_ok=%d imu_ok=%d nav_yaw=%.2f imu_yaw=%.2f yaw_lag=%.3f "
      "nav_pitch=%.2f imu_pitch=%.2f pitch_lag=%.3f nav_rate=(%.3f %.3f %.3f) nav_rx=%.2fHz "
      "nav_burst=%zu nav_pending=%zu nav_release=%.4f nav_reacq=%d cmd_vel=(%.3f %.3f) "
      "cmd_timeout=%u cmd_ref=(%.3f %.3f) cmd_smooth=(%.3f %.3f) pos_ref=(%.2f %.2f) "
      "pos_err=(%.2f %.2f) gyro_pan_raw=%.3f gyro_pan_f=%.3f pan_meas=%.3f pan_ref=%.3f "
      "pan_err=%.3f pan_eff=%.3f pan_i=%.3f pan_torque=%.3f pan_vel=%.3f gyro_tilt_raw=%.3f "
      "gyro_tilt_f=%.3f tilt_meas=%.3f tilt_ref=%.3f tilt_err=%.3f tilt_eff=%.3f tilt_i=%.3f "
      "tilt_torque=%.3f tilt_vel=%.3f flip=(%d %d) los_yaw=%.2f los_pitch=%.2f "
      "los_filt=(%.2f %.2f) los_rate=(%.3f %.3f) los_lim=%d los_rebase=%d los_manual=%d "
      "los_ref=(%.2f %.2f) los_yaw_err=%.3f/%.3f los_pitch_err=%.3f/%.3f "
      "los_err_rate=(%.3f %.3f) los_corr_target=(%.3f %.3f) los_corr=(%.3f %.3f) geo_status=%u "
      "geo_rate=(%.3f %.3f) scene_status=%u scene_rate=(%.3f %.3f)",
      s.time_s, static_cast<unsigned>(s.gimbal_mode), s.gyro.valid ? 1 : 0,
      s.imu_attitude.valid ? 1 : 0, deg(nav_yaw), deg(imu_yaw), deg(wrap_pi(nav_yaw - imu_yaw)),
      deg(nav_pitch), deg(imu_pitch), deg(wrap_pi(nav_pitch - imu_pitch)), nav.roll_rate_rad_s,
      nav.pitch_rate_rad_s, nav.yaw_rate_rad_s, rs.received_window_frequency_hz,
      static_cast<size_t>(rs.max_burst), static_cast<size_t>(rs.pending_count), rs.release_period_s,
      runtime_->external_navigation_reacquiring() ? 1 : 0, s.pan_rate_command_rad_s,
      s.tilt_rate_command_rad_s, static_cast<unsigned>(s.rate_command_remaining_ms), vc.cmd_ref.pan,
      vc.cmd_ref.tilt, vc.cmd_smooth.pan, vc.cmd_smooth.tilt, deg(s.position_target_pan_rad),
      deg(s.position_target_tilt_rad), deg(wrap_pi(s.position_target_pan_rad - s.pan.position_rad)),
      deg(s.position_target_tilt_rad - s.tilt.position_rad), s.gyro.corrected_rates[0],
      s.gyro.filtered_rates[0], vc.pan_meas, vc.pan_ref, vc.pan_err, vc.pan_eff, vc.pan_i,
      s.pan.applied_torque_nm, s.pan.velocity_rad_s, s.gyro.corrected_rates[1],
      s.gyro.filtered_rates[1], vc.tilt_meas, vc.tilt_ref, vc.tilt_err, vc.tilt_eff, vc.tilt_i,
      s.tilt.applied_torque_nm, s.tilt.velocity_rad_s, s.flip.flip_active ? 1 : 0,
      s.flip.flip_state ? 1 : 0, deg(nav.los_yaw_rad), deg(nav.los_pitch_rad), deg(vc.los_filt.yaw),
      deg(vc.los_filt.pitch), vc.los_rate.yaw, vc.los_rate.pitch, vc.los_lim ? 1 : 0,
      vc.los_rebase ? 1 : 0, vc.los_manual ? 1 : 0, deg(vc.los_ref.yaw), deg(vc.los_ref.pitch),
      deg(vc.los_err.yaw), deg(vc.los_err_copy.yaw), deg(vc.los_err.pitch),
      deg(vc.los_err_copy.pitch), vc.los_err_rate.yaw, vc.los_err_rate.pitch,
      vc.los_corr_target.yaw, vc.los_corr_target.pitch, vc.los_corr.yaw, vc.los_corr.pitch,
      static_cast<unsigned>(s.geotracking_status), s.geotracking_pan_rate_rad_s,
      s.geotracking_tilt_rate_rad_s, static_cast<unsigned>(s.scene_tracking.status),
      s.scene_tracking.pan_rate_rad_s, s.scene_tracking.tilt_rate_rad_s);
}

}  // namespace gimbal_simu

RCLCPP_COMPONENTS_REGISTER_NODE(gimbal_simu::GimbalSimu)
