// A tracker plugin for the runner's tests: it never moves. It publishes the designation box with
// the score of its configuration ({"score": s}), reports itself started only after
// {"startup_updates": n} update calls (as an asynchronous start-up would), and answers isAlive
// false after {"alive_updates": n} updates when that is above 0. With {"sound_for_s": t} it
// publishes its score only while less than t seconds passed on its clock since init (0 after),
// as a rule on elapsed time would; the library's clock seam "scripted_tracker_set_clock" replaces
// the steady clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <pluginlib/class_list_macros.hpp>

#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/IAlgoPlugin.hpp"

namespace {

double member(const std::string& json, const char* key, double fallback) {
  const std::string tag = std::string("\"") + key + "\":";
  const size_t at = json.find(tag);
  return at == std::string::npos ? fallback : std::strtod(json.c_str() + at + tag.size(), nullptr);
}

}  // namespace

class ScriptedTracker : public IAlgoPlugin {
 public:
  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi,
                               bool* ok) override {
    if (ok) *ok = !pictures.empty();
    box_ = roi;
    updates_ = 0;
    initNs_ = nowNs();
    return {};
  }
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    return {{"detection.v1", 0, 0, false}};
  }
  std::vector<AlgoOutput> update(const AlgoPictureList&, bool*) override {
    ++updates_;
    DetectionResult result;
    if (updates_ > startupUpdates_) {
      DetectionResult::Det d;
      d.x = box_.x;
      d.y = box_.y;
      d.w = box_.w;
      d.h = box_.h;
      const bool sound = soundForSec_ < 0.0 || (nowNs() - initNs_) * 1e-9 < soundForSec_;
      d.score = sound ? static_cast<float>(score_) : 0.0f;
      result.detections.push_back(d);
    }
    return {algo_out::detections(result)};
  }
  bool isAlive() override {
    return aliveUpdates_ <= 0 || updates_ < aliveUpdates_ + startupUpdates_;
  }
  std::string getName() const override { return "ScriptedTracker"; }
  std::string getUuid() override { return "scripted"; }
  bool isDynamic() const override { return true; }
  void changePerformance(int) override {}
  void enableDebug(bool) override {}
  std::string getConfigList() override { return "{}"; }
  void setConfig(std::string json) override {
    score_ = member(json, "score", 1.0);
    startupUpdates_ = static_cast<int>(member(json, "startup_updates", 0));
    aliveUpdates_ = static_cast<int>(member(json, "alive_updates", 0));
    soundForSec_ = member(json, "sound_for_s", -1.0);
  }
  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override {
    return updates_ >= startupUpdates_ ? "started" : "starting";
  }

  void setClock(int64_t (*source)(void*), void* context) {
    clock_ = source;
    clockContext_ = context;
  }

 private:
  int64_t nowNs() const {
    if (clock_ != nullptr) return clock_(clockContext_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  BBox box_;
  int64_t (*clock_)(void*) = nullptr;
  void* clockContext_ = nullptr;
  int64_t initNs_ = 0;
  double soundForSec_ = -1.0;
  int updates_ = 0;
  double score_ = 1.0;
  int startupUpdates_ = 0;
  int aliveUpdates_ = 0;
};

PLUGINLIB_EXPORT_CLASS(ScriptedTracker, IAlgoPlugin)

extern "C" __attribute__((visibility("default"))) bool scripted_tracker_set_clock(
    IAlgoPlugin* plugin, int64_t (*source)(void*), void* context) {
  auto* tracker = dynamic_cast<ScriptedTracker*>(plugin);
  if (tracker == nullptr) return false;
  tracker->setClock(source, context);
  return true;
}
