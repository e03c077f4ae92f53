// Cost of one 1 ms physics step of the turret models (4 internal sub-steps at the default
// rates) in rate mode with line-of-sight hold and in geotracking mode, against the 50 µs
// budget (20 times real time on one core); and the line-of-sight projection to an altitude
// alone, which runs in every sub-step and dominates. Never run by the tests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/simulation_models.hpp"

namespace gimbal_simu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBudgetUs = 50.0;
constexpr double kPhysicsStepS = 0.001;

struct Figures {
  double mean_us = 0.0;
  double p99_us = 0.0;
};

// Times `work` in batches of `batch` calls for about `seconds`; figures per call.
template <typename Work>
Figures time_calls(Work&& work, int batch, double seconds) {
  std::vector<double> samples;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  double total = 0.0;
  long calls = 0;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) work();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / batch;
    samples.push_back(us);
    total += us * batch;
    calls += batch;
  }
  std::sort(samples.begin(), samples.end());
  return {total / static_cast<double>(calls), samples[samples.size() * 99 / 100]};
}

class Turret {
 public:
  Turret() : models_(config_) {
    models_.initialize(state_);
    models_.sample_sensors(state_);
    substeps_ = internal_substeps(config_, kPhysicsStepS);
  }

  // The vehicle flies east and swings its nose, as a drone would on a survey leg.
  void physics_step() {
    NavigationRuntimeState& nav = state_.navigation;
    const double w = kTwoPi * 0.2;
    nav.yaw_rad = 0.1 * std::sin(w * state_.time_s);
    nav.yaw_rate_rad_s = 0.1 * w * std::cos(w * state_.time_s);
    nav.rates_valid = true;
    nav.rates_time_s = state_.time_s;
    nav.velocity_east_m_s = 15.0;
    for (int i = 0; i < substeps_; ++i)
      models_.step_internal(state_, kPhysicsStepS / substeps_, false);
  }
  void sensor_tick() { models_.sample_sensors(state_); }

  SimulationState& state() { return state_; }
  int substeps() const { return substeps_; }

 private:
  SimulationConfig config_;
  SimulationModels models_;
  SimulationState state_;
  int substeps_ = 0;
};

void report(const char* name, const Figures& f) {
  std::printf("%-34s mean %7.2f us  p99 %7.2f us  budget %.0f us: %5.1f%%  real time x%.0f\n", name,
              f.mean_us, f.p99_us, kBudgetUs, 100.0 * f.mean_us / kBudgetUs, 1000.0 / f.mean_us);
}

// The same projection with the altitude of every evaluation taken from the full ECEF to
// geodetic conversion (three trigonometric calls more), to show what the altitude-only form buys.
bool project_with_full_conversion(const NavigationRuntimeState& nav, double h, LlhPosition& out) {
  const LlhPosition origin = nav_position(nav);
  double s0 = origin.altitude_m - h;
  if (!std::isfinite(s0) || std::fabs(s0) < 1e-6) return false;
  const EcefVector p = llh_to_ecef(origin);
  const double el = nav.los_pitch_rad, az = nav.los_yaw_rad;
  const EcefVector d = ned_to_ecef_delta(
      origin, {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), -std::sin(el)});
  auto alt = [&](double r) {
    return ecef_to_llh({p.x + r * d.x, p.y + r * d.y, p.z + r * d.z}).altitude_m;
  };
  double r = 1000.0;
  const double r0 = (h - origin.altitude_m) / std::sin(el);
  if (std::isfinite(r0) && r0 > 0.0) r = std::max(1.2 * r0, 1.0);
  while ((alt(r) - h) * s0 > 0.0) {
    if (r >= 1e7) return false;
    r *= 2.0;
  }
  double lo = 0.0, hi = r;
  for (int i = 0; i < 80; ++i) {
    const double m = 0.5 * (lo + hi);
    const double e = alt(m) - h;
    if (s0 * e <= 0.0) {
      hi = m;
    } else {
      lo = m;
      s0 = e;
    }
  }
  out = ecef_to_llh({p.x + hi * d.x, p.y + hi * d.y, p.z + hi * d.z});
  out.altitude_m = h;
  return true;
}

}  // namespace
}  // namespace gimbal_simu

int main() {
  using namespace gimbal_simu;
  constexpr double kSeconds = 1.5;

  Turret rate;
  rate.state().gimbal_mode = 0;  // rate mode, nothing commanded: the line of sight is held
  rate.state().tilt.position_rad = -0.5;
  for (int i = 0; i < 1000; ++i) rate.physics_step();
  std::printf("physics step = %d sub-steps of %.0f us\n", rate.substeps(),
              1e6 * kPhysicsStepS / rate.substeps());
  const Figures rate_figures = time_calls([&] { rate.physics_step(); }, 10, kSeconds);
  report("rate mode with hold", rate_figures);

  Turret scene;
  scene.state().gimbal_mode = 0;
  scene.state().tilt.position_rad = -0.5;
  scene.state().scene_tracking_requested = true;
  report("rate mode with scene tracking", time_calls([&] { scene.physics_step(); }, 10, kSeconds));

  Turret geo;
  SimulationState& g = geo.state();
  const LlhPosition target = offset_llh(nav_position(g.navigation), {1500.0, 1300.0, 290.0});
  g.geotracking_target_latitude_rad = target.latitude_rad;
  g.geotracking_target_longitude_rad = target.longitude_rad;
  g.geotracking_target_altitude_m = target.altitude_m;
  g.geotracking_target_valid = true;
  g.gimbal_mode = 3;
  for (int i = 0; i < 1000; ++i) geo.physics_step();
  const Figures geo_figures = time_calls([&] { geo.physics_step(); }, 10, kSeconds);
  report("geotracking", geo_figures);

  report("sensor tick (every 10 ms)", time_calls([&] { rate.sensor_tick(); }, 10, kSeconds));

  NavigationRuntimeState nav = rate.state().navigation;
  nav.los_pitch_rad = -0.5;
  LlhPosition out;
  volatile double sink = 0.0;
  const Figures projection = time_calls(
      [&] {
        project_los_to_altitude(nav, 0.0, out);
        sink = out.latitude_rad;
      },
      100, kSeconds);
  const Figures full = time_calls(
      [&] {
        project_with_full_conversion(nav, 0.0, out);
        sink = out.latitude_rad;
      },
      100, kSeconds);
  std::printf(
      "project_los_to_altitude            %7.2f us per call, x%d per step = %5.1f%% of the "
      "rate-mode step\n",
      projection.mean_us, rate.substeps(),
      100.0 * projection.mean_us * rate.substeps() / rate_figures.mean_us);
  std::printf(
      "  with the full conversion         %7.2f us per call: altitude-only form %.1fx faster\n",
      full.mean_us, full.mean_us / projection.mean_us);
  const double worst = std::max(rate_figures.mean_us, geo_figures.mean_us);
  std::printf("worst mode %.2f us per 1 ms step: %s the %.0f us target\n", worst,
              worst < kBudgetUs ? "within" : "OVER", kBudgetUs);
  (void)sink;
  return 0;
}
