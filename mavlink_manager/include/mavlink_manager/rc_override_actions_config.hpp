// Configuration of the RC override: whether RC channels may drive the payload, how the three
// joystick axes are shaped and which action each RC channel (1 to 18) triggers. Read from the
// JSON text of the node setting "RcOverrideActionsConfig"; publishes its JSON Schema.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace mavlink_manager {

class RcOverrideActionsConfig {
 public:
  static constexpr int kMaxChannel = 18;

  enum class Action : uint8_t {
    None = 0,
    Pan,
    Tilt,
    ZoomVelocity,
    ZoomPosition,
    Polarity,
    ZoomStep,
    ZoomStepNear,
    ZoomStepFar,
    FocusNear,
    FocusFar,
    WideDynamic,
    Icr,
    Detection,
    Stabilization,
    RollStab,
    FollowMe,
    MainCam,
    TrackCenter,
    Stow,
    Nuc,
    Home,
  };
  enum class Input : uint8_t {
    None = 0,
    AxisCentered,
    AxisUnipolar,
    Switch2,
    Switch3,
    Trigger,
  };

  struct AxisSettings {
    bool invert = false;
    double scale = 1.0;
    double deadzone = 0.0;
    double expo = 0.0;
  };
  struct Channel {
    bool enabled = true;
    Action action = Action::None;
    Input input = Input::None;
    bool invert = false;
    double scale = 1.0;
    int32_t minUs = 0;  // 0: calibration not set
    int32_t midUs = 0;
    int32_t maxUs = 0;
    double stowValue = 1.0;
    double polarityMin = -2.0;
    double polarityMax = 6.0;
  };
  struct Data {
    Data() { channels.max_load_factor(1.0F); }
    bool enabled = false;
    AxisSettings pan;
    AxisSettings tilt;
    AxisSettings zoomVelocity;
    std::unordered_map<int32_t, Channel> channels;
  };

  // Parses the text and updates the configuration; a text that is not one JSON object leaves it
  // unchanged. Never throws.
  void setConfig(std::string json);
  // The JSON Schema (draft-07) of the text setConfig reads.
  std::string getConfigList() const;

  const Data& data() const { return data_; }

  static const char* actionName(Action action);
  static const char* inputName(Input input);
  static Action actionFromName(const std::string& name);
  static Input inputFromName(const std::string& name);

 private:
  Data data_;
};

}  // namespace mavlink_manager
