// The simulator node: stands in for the turret behind the turret link (whole frames on two byte
// topics, answered by the simulation runtime) and steps the simulated gimbal on two wall timers.
// Everything is built in the constructor and runs whatever the lifecycle state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/image_simu.hpp"
#include "gimbal_simu/image_simu_config.hpp"
#include "gimbal_simu/lrf_injection_udp_server.hpp"
#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_orchestrator.hpp"
#include "gimbal_simu/simulation_provider_info.hpp"
#include "gimbal_simu/simulation_runtime.hpp"
#include "gimbal_simu/stanag_replay_sample.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"

namespace gimbal_simu {

// Roll of the video output: the line of sight's own roll, or during and after a flip the roll
// of the true axis angles under the IMU-filtered attitude.
double video_output_los_roll_rad(const SimulationState& state);

class GimbalSimu : public node_utility::ConfigurableNode {
 public:
  using ByteArray = std_msgs::msg::UInt8MultiArray;
  static constexpr int kCameraCount = 2;
  static constexpr std::chrono::milliseconds kActivationMute{4000};

  explicit GimbalSimu(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~GimbalSimu() override;

  // Operations of the node, public so that the wiring can be exercised directly.
  void createKalvoPubSub();
  void muteCommunicationFor(std::chrono::milliseconds duration);
  void setupLrfInjectionUdp();
  // The distances waiting on the injection port (at most 64), read without the simulation lock;
  // then, under it, the newest one the range finder can measure is injected.
  std::vector<double> receiveLrfInjectionUdp();
  void pollLrfInjectionUdpLocked(const std::vector<double>& distances);
  void updateImageViewSnapshotLocked();
  void logStabilizationDebugLocked();
  // The two timers' and the receive topic's work: the physics through `elapsed_s` seconds of
  // wall time, one sensor tick, one message of turret bytes (answers sent after the mute).
  void onPhysicsTick(double elapsed_s);
  void onSensorTick();
  void onRxPayload(const ByteArray::ConstSharedPtr& message);

  // What the simulated cameras and the orchestrator are given.
  // View of the simulation for camera 0 (day) or 1 (infrared); reads the snapshot without a lock.
  ImageSimuViewState imageViewState(int camera) const;
  // Applies one decoded replay sample (a camera's replay hook); an invalid sample changes nothing.
  void applyReplaySample(const StanagReplaySample& sample);
  // The cameras' replay hook: decodes one recorded KLV unit and applies it.
  void applyReplayStanag(const ImageSimuConfig& config, const std::vector<uint8_t>& packet);
  // Simulation switched on (true) or off by the orchestrator: output muted for 4 s on start.
  // The cameras are started and stopped by a thread of their own, so that joining a frame
  // thread (or resetting a replay pipeline) never holds up the executor and its physics timer;
  // a stop takes effect at once, no frame is begun after it.
  void onSimulationActivity(bool active);
  // True while a camera start or stop asked for is still being carried out.
  bool cameraSwitchPending() const;
  static SimulationProviderInfo providerInfo();
  ImageSimuConfig imageConfig(int camera) const;
  ImageSimu& imageSimu(int camera) { return *image_simus_.at(camera); }
  SimulationOrchestrator& orchestrator() { return *orchestrator_; }

  // Diagnostics.
  // Calls `read` with the runtime while holding the simulation mutex.
  template <typename Read>
  auto readRuntime(Read&& read) const {
    std::lock_guard<std::mutex> lock(simulation_mutex_);
    return read(static_cast<const SimulationRuntime&>(*runtime_));
  }
  const SimulationConfig& simulationConfig() const { return simulation_config_; }
  // The range-finder injection server's bound port, 0 when it is not open.
  uint16_t lrfInjectionPort() const;
  bool muted() const;

 private:
  template <typename T>
  void registerImageField(int camera, const std::string& field, T& member, const T& default_value);
  void registerImageConfig(int camera, ImageSimuConfig& config, const std::string& name,
                           const std::string& source_namespace, const std::string& topic,
                           const std::string& pattern, int camera_index, bool infrared);
  void registerZoomConfig();
  SimulationConfig declareSimulationConfig();
  void setupKalvoIo(const SimulationConfig& config);
  void onImageConfigChanged(int camera);
  void onZoomConfigChanged();
  void sendFrames(const Frames& frames);
  void onPhysicsTimer();
  void runCameraSwitch();

  // The runtime values the cameras need, each written under the simulation mutex and read
  // without it: one view may mix two consecutive refreshes.
  struct ImageViewSnapshot {
    std::atomic<double> los_pan_rad{0}, los_tilt_rad{0}, los_roll_rad{0};
    std::atomic<double> pan_rad{0}, tilt_rad{0};
    std::array<std::atomic<double>, kCameraCount> hfov_deg{};
    std::atomic<int64_t> state_steady_ns{0};
    std::atomic<int64_t> utc_timestamp_us{0};
    std::atomic<bool> utc_valid{false};
    std::atomic<double> platform_roll_rad{0}, platform_pitch_rad{0}, platform_yaw_rad{0};
    std::atomic<double> sensor_lat_rad{0}, sensor_lon_rad{0}, sensor_alt_m{0};
    std::atomic<double> frame_center_lat_rad{0}, frame_center_lon_rad{0}, frame_center_elev_m{0};
    std::atomic<double> target_lrf_lat_rad{0}, target_lrf_lon_rad{0}, target_lrf_elev_m{0};
    std::atomic<double> velocity_north_mps{0}, velocity_east_mps{0}, velocity_down_mps{0};
    std::atomic<double> roll_rate_rad_s{0}, elevation_rate_rad_s{0}, azimuth_rate_rad_s{0};
    std::atomic<bool> laser_range_enabled{false};
    std::atomic<double> measured_slant_range_m{0};
    std::atomic<uint8_t> nav_sat_count{0};
    std::array<std::atomic<bool>, kCameraCount> camera_powered{};
    std::atomic<uint8_t> ir_palette_mode{0}, ir_palette_index{0};
    std::atomic<double> ir_noise{0}, ir_blur{0}, ir_jitter{0}, ir_level_shift{0};
    std::array<std::atomic<double>, kCameraCount> focus_blur{};
    std::atomic<bool> designator_firing{false};
    std::atomic<uint32_t> designator_code{0};
    std::atomic<bool> pointer_emitting{false};
    std::atomic<bool> monochrome{false}, colour_cast{false};
  };

  SimulationConfig simulation_config_;
  std::unique_ptr<SimulationRuntime> runtime_;
  std::string topic_rx_payload_;
  std::string topic_tx_payload_;
  std::vector<std::string> protocol_files_;  // exposed and persisted only
  std::string default_frame_variant_;        // exposed and persisted only
  bool debug_stabilization_ = false;
  double debug_stabilization_period_s_ = 0.2;
  double next_stabilization_log_s_ = 0.0;
  bool lrf_injection_enabled_ = true;
  int lrf_injection_port_ = 11989;
  std::string lrf_injection_address_ = "127.0.0.1";
  std::atomic<int64_t> mute_deadline_ns_{0};
  std::array<ImageSimuConfig, kCameraCount> image_configs_;
  // The cameras' fallback fields of view, read by snapshot refreshes on other threads.
  std::array<std::atomic<double>, kCameraCount> fallback_hfov_deg_{};
  std::unique_ptr<LrfInjectionUdpServer> lrf_server_;
  mutable std::mutex simulation_mutex_;
  ImageViewSnapshot snapshot_;
  // Publisher and subscription are replaced by topic changes while the timers send.
  mutable std::mutex io_mutex_;
  std::shared_ptr<rclcpp::Publisher<ByteArray>> publisher_;
  rclcpp::Subscription<ByteArray>::SharedPtr subscription_;
  rclcpp::TimerBase::SharedPtr physics_timer_;
  bool physics_on_sensor_tick_ = false;  // set once, before the timers start
  double physics_period_s_ = 0.001;
  // When the simulated state held: the last physics step's steady time (0: unknown); under
  // simulation_mutex_.
  int64_t physics_state_ns_ = 0;
  int64_t last_physics_tick_ns_ = 0;  // steady clock, 0 before the first tick; the timer's only
  rclcpp::TimerBase::SharedPtr sensor_timer_;
  std::array<std::unique_ptr<ImageSimu>, kCameraCount> image_simus_;
  // The cameras' wanted state, carried out by the camera switch thread; only the latest counts.
  mutable std::mutex camera_switch_mutex_;
  std::condition_variable camera_switch_cv_;
  std::optional<bool> camera_switch_request_;
  bool camera_switch_busy_ = false;
  bool camera_switch_exit_ = false;
  std::thread camera_switch_thread_;
  std::unique_ptr<SimulationOrchestrator> orchestrator_;
};

}  // namespace gimbal_simu
