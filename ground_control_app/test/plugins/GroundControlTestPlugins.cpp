// Algorithm plugins standing in for the classes the ground control commands name: roll and
// image stabilisation, a detector, a static fusion class and two dynamic trackers. They do
// nothing with pictures; the ground control tests only start, list and stop them.
#include <atomic>
#include <string>

#include <pluginlib/class_list_macros.hpp>

#include "algomanager/IAlgoPlugin.hpp"

namespace {

// One counter serves all the classes below, so a number is not reused under another name. It is
// atomic so that instances may be created from several threads.
std::atomic<int> nextInstance{1};

template <const char* Name, bool Dynamic>
class IdleAlgo : public IAlgoPlugin {
 public:
  // The id is set once and kept for life: if a RollStabAlgo is created first and a
  // CSRTTrackingAlgo next, they are "RollStabAlgo-1" and "CSRTTrackingAlgo-2".
  IdleAlgo() : uuid_(std::string(Name) + "-" + std::to_string(nextInstance++)) {}
  std::vector<AlgoOutput> init(const AlgoPictureList&, const BBox&, bool*) override { return {}; }
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    // One output is declared, although init() and update() return none.
    return {{"detection.v1", 0, 0, false}};
  }
  std::vector<AlgoOutput> update(const AlgoPictureList&, bool*) override { return {}; }
  bool isAlive() override { return true; }
  std::string getName() const override { return Name; }
  std::string getUuid() override { return uuid_; }
  bool isDynamic() const override { return Dynamic; }
  void changePerformance(int) override {}
  void enableDebug(bool) override {}
  std::string getConfigList() override { return std::string(); }
  void setConfig(std::string) override {}
  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

 private:
  std::string uuid_;
};

// A string literal cannot be a template argument, so each name is an array with static storage.
constexpr char kRollStab[] = "RollStabAlgo";
constexpr char kSimpleStab[] = "SimpleStabAlgo";
constexpr char kDetector[] = "RAZorureDaro";
constexpr char kFusion[] = "FusionAlgo";
constexpr char kCsrt[] = "CSRTTrackingAlgo";
constexpr char kTarvelin[] = "TarvelinAlgo";

}  // namespace

using RollStabAlgo = IdleAlgo<kRollStab, false>;
using SimpleStabAlgo = IdleAlgo<kSimpleStab, false>;
using RAZorureDaro = IdleAlgo<kDetector, false>;
using FusionAlgo = IdleAlgo<kFusion, false>;
using CSRTTrackingAlgo = IdleAlgo<kCsrt, true>;
using TarvelinAlgo = IdleAlgo<kTarvelin, true>;

// The macro needs the aliases: the comma in IdleAlgo<kRollStab, false> would split it into two
// macro arguments.
PLUGINLIB_EXPORT_CLASS(RollStabAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(SimpleStabAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(RAZorureDaro, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(FusionAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(CSRTTrackingAlgo, IAlgoPlugin)
PLUGINLIB_EXPORT_CLASS(TarvelinAlgo, IAlgoPlugin)
