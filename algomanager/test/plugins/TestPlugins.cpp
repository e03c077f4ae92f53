// Algorithm plugins used as test fixtures: a counter, slow ones (skipping and queueing
// executors), one that throws, one with a configuration schema, a dynamic tracker, a two-camera
// plugin and a no-op one for the benchmark.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <pluginlib/class_list_macros.hpp>

#include "AlgoTestProbe.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "vision/VisionPicture.hpp"

namespace {

std::atomic<int> nextId{1};

std::string timestampOf(const AlgoPictureList& pictures) {
  return pictures.empty() || !pictures[0] ? std::string("none")
                                          : std::to_string(pictures[0]->getTimestamp());
}

// Common behaviour; `Kind` names the class in events and answers.
class TestAlgoBase : public IAlgoPlugin {
 public:
  explicit TestAlgoBase(std::string name)
      : name_(std::move(name)), uuid_(name_ + "-" + std::to_string(nextId++)) {
    algo_test::instanceCreated();
  }
  ~TestAlgoBase() override {
    algo_test::record(name_ + ":destroyed:" + uuid_);
    algo_test::instanceDestroyed();
  }

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi,
                               bool* ok) override {
    enter();
    algo_test::record(name_ + ":init:" + uuid_ + ":" + std::to_string(roi.x) + "," +
                      std::to_string(roi.y) + "," + std::to_string(roi.w) + "," +
                      std::to_string(roi.h) + ":pics=" + std::to_string(pictures.size()) +
                      ":ts=" + timestampOf(pictures));
    auto out = cycle(pictures, ok, true);
    leave();
    return out;
  }
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override {
    enter();
    algo_test::record(name_ + ":update:" + uuid_ + ":pics=" + std::to_string(pictures.size()) +
                      ":ts=" + timestampOf(pictures));
    auto out = cycle(pictures, ok, false);
    leave();
    return out;
  }
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    enter();
    leave();
    return {{outputType(), 10, 30, needsSlave()}};
  }
  bool isAlive() override { return alive_; }
  std::string getName() const override { return name_; }
  std::string getUuid() override { return uuid_; }
  bool isDynamic() const override { return false; }
  void changePerformance(int step) override {
    algo_test::record(name_ + ":perf:" + std::to_string(step));
  }
  void enableDebug(bool enabled) override { debug_ = enabled; }
  std::string getConfigList() override {
    enter();
    leave();
    return std::string();
  }
  void setConfig(std::string json) override {
    enter();
    algo_test::record(name_ + ":setConfig:" + uuid_ + ":" + json);
    config_ = json;
    leave();
  }
  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

 protected:
  virtual std::string outputType() const { return "detection.v1"; }
  virtual bool needsSlave() const { return false; }
  virtual std::vector<AlgoOutput> cycle(const AlgoPictureList& pictures, bool*, bool initPath) {
    ++count_;
    AlgoValue::Object payload{{"count", count_},
                              {"init", initPath},
                              {"pictures", static_cast<int64_t>(pictures.size())},
                              {"uuid", uuid_}};
    return {{outputType(), AlgoValue::object(payload)}, {"", AlgoValue(1)}};
  }
  // Overlapping calls on one instance are recorded: the host must never make them.
  void enter() const {
    if (inCall_.fetch_add(1) != 0) algo_test::record(name_ + ":overlap:" + uuid_);
  }
  void leave() const { inCall_.fetch_sub(1); }

  std::string name_;
  std::string uuid_;
  std::string config_;
  bool alive_ = true;
  bool debug_ = false;
  int64_t count_ = 0;
  mutable std::atomic<int> inCall_{0};
};

class CounterAlgo : public TestAlgoBase {
 public:
  CounterAlgo() : TestAlgoBase("CounterAlgo") {}

 protected:
  std::vector<AlgoOutput> cycle(const AlgoPictureList& pictures, bool* ok, bool initPath) override {
    auto out = TestAlgoBase::cycle(pictures, ok, initPath);
    // {"die_after": n} makes isAlive false after n cycles; {"fail_update": true} reports failure.
    if (config_.find("\"fail_update\": true") != std::string::npos && !initPath) *ok = false;
    const auto at = config_.find("\"die_after\": ");
    if (at != std::string::npos && count_ >= std::stoll(config_.substr(at + 13))) alive_ = false;
    return out;
  }
};

template <const char* Name>
class SlowAlgoT : public TestAlgoBase {
 public:
  SlowAlgoT() : TestAlgoBase(Name) {}

 protected:
  std::string outputType() const override { return "transformation.v1"; }
  std::vector<AlgoOutput> cycle(const AlgoPictureList& pictures, bool* ok, bool initPath) override {
    int delay = 60;
    const auto at = config_.find("\"delay_ms\": ");
    if (at != std::string::npos) delay = std::stoi(config_.substr(at + 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return TestAlgoBase::cycle(pictures, ok, initPath);
  }
};
constexpr char kSlowAlgo[] = "SlowAlgo";
constexpr char kSlowStabAlgo[] = "SlowStabAlgo";
using SlowAlgo = SlowAlgoT<kSlowAlgo>;
using SlowStabAlgo = SlowAlgoT<kSlowStabAlgo>;

class ThrowingAlgo : public TestAlgoBase {
 public:
  ThrowingAlgo() : TestAlgoBase("ThrowingAlgo") {}
  bool isDynamic() const override { throw std::runtime_error("probe refused"); }

 protected:
  std::vector<AlgoOutput> cycle(const AlgoPictureList& pictures, bool* ok, bool initPath) override {
    if (config_.find("init") != std::string::npos && initPath)
      throw std::runtime_error("init exploded");
    if (!initPath) {
      if (config_.find("unknown") != std::string::npos) throw 42;
      throw std::runtime_error("boom");
    }
    return TestAlgoBase::cycle(pictures, ok, initPath);
  }
};

class SchemaAlgo : public TestAlgoBase {
 public:
  SchemaAlgo() : TestAlgoBase("SchemaAlgo") {}
  std::string getConfigList() override {
    return "{\"type\": \"object\", \"properties\": {\"threshold\": {\"type\": \"number\"}}}";
  }
  void setConfig(std::string json) override {
    if (json == "bad") throw std::invalid_argument("bad configuration");
    TestAlgoBase::setConfig(json);
  }
};

class TrackerAlgo : public TestAlgoBase {
 public:
  TrackerAlgo() : TestAlgoBase("TrackerAlgo") {}
  bool isDynamic() const override { return true; }

 protected:
  std::vector<AlgoOutput> cycle(const AlgoPictureList& pictures, bool* ok, bool initPath) override {
    auto out = TestAlgoBase::cycle(pictures, ok, initPath);
    if (initPath)
      out.push_back({"gimbal_preposition.v1",
                     AlgoValue::object({{"target_pan_deg", 12.5}, {"target_tilt_deg", -3.0}})});
    return out;
  }
};

class PairAlgo : public TestAlgoBase {
 public:
  PairAlgo() : TestAlgoBase("PairAlgo") {}

 protected:
  std::string outputType() const override { return "picture_in_picture.v1"; }
  bool needsSlave() const override { return true; }
};

// The benchmark's plugin: one small output per frame, no work.
class NoopAlgo : public IAlgoPlugin {
 public:
  NoopAlgo() : uuid_("noop-" + std::to_string(nextId++)) {}
  std::vector<AlgoOutput> init(const AlgoPictureList&, const BBox&, bool*) override {
    return out();
  }
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    return {{"detection.v1", 0, 0, false}};
  }
  std::vector<AlgoOutput> update(const AlgoPictureList&, bool*) override { return out(); }
  bool isAlive() override { return true; }
  std::string getName() const override { return "NoopAlgo"; }
  std::string getUuid() override { return uuid_; }
  bool isDynamic() const override { return false; }
  void changePerformance(int) override {}
  void enableDebug(bool) override {}
  std::string getConfigList() override { return std::string(); }
  void setConfig(std::string) override {}
  std::string getPropertyList() override { return std::string(); }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

 private:
  static std::vector<AlgoOutput> out() {
    return {{"detection.v1", AlgoValue::object({{"detections", AlgoValue::array()}})}};
  }
  std::string uuid_;
};

}  // namespace

PLUGINLIB_EXPORT_CLASS(CounterAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(SlowAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(SlowStabAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(ThrowingAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(SchemaAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(TrackerAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(PairAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(NoopAlgo, IAlgoPlugin)
